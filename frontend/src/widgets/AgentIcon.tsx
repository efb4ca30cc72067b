import { useState } from 'react';

import { INVERT_ON_DARK, agentIconPath, fallbackLetter, normaliseToolName } from './agentIcons';

interface AgentIconProps {
  name: string;
  className?: string;
  fallback?: string;
}

export function AgentIcon({ name, className, fallback }: AgentIconProps) {
  const [broken, setBroken] = useState(false);
  const path = agentIconPath(name);
  const showImage = path !== null && !broken;
  const classes = ['agent-icon', className, showImage ? 'has-image' : null];
  if (showImage && INVERT_ON_DARK.has(normaliseToolName(name))) classes.push('invert-on-dark');
  return (
    <span className={classes.filter(Boolean).join(' ')} title={name}>
      {showImage ? (
        <img src={path} alt={name} draggable={false} onError={() => setBroken(true)} />
      ) : (
        <span className="agent-icon-letter" aria-hidden="true">
          {fallbackLetter(name, fallback)}
        </span>
      )}
    </span>
  );
}
