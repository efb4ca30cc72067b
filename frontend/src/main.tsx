import { createRoot } from 'react-dom/client';

const root = document.getElementById('root');
if (!root) throw new Error('Application root element was not found');
createRoot(root).render(<p>Quendrel</p>);
