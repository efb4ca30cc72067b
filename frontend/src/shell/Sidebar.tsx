import { useTranslation } from 'react-i18next';

import type { SidebarRecentFilters, SidebarRecentMode } from '../api/types';
import { directoryLeafName } from '../format/directories';
import { productName } from '../format/formatters';
import { AgentIcon } from '../widgets/AgentIcon';
import { Icon, type IconName } from '../widgets/Icon';
import type { PageName } from './shellTypes';

interface SidebarProps {
  page: PageName;
  favoriteCount: number;
  recentMode: SidebarRecentMode;
  recentLimit: number;
  recentFilters: SidebarRecentFilters | null;
  selectedSources: readonly string[];
  selectedDirectories: readonly string[];
  untilDate: string;
  onNavigate: (page: PageName) => void;
  onRecentAgent: (productId: string) => void;
  onRecentDirectory: (directory: string) => void;
}

interface NavItemProps {
  icon: IconName;
  label: string;
  active: boolean;
  onClick: () => void;
  className?: string;
}

function NavItem({ icon, label, active, onClick, className }: NavItemProps) {
  return (
    <button
      type="button"
      className={['nav-item', active ? 'is-active' : null, className].filter(Boolean).join(' ')}
      aria-current={active ? 'page' : undefined}
      title={label}
      onClick={onClick}
    >
      <Icon name={icon} />
      <span className="nav-label">{label}</span>
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { t } = useTranslation();
  const { page, favoriteCount, recentMode, recentLimit, recentFilters } = props;
  const { selectedSources, selectedDirectories, untilDate } = props;

  const showAgents = recentMode === 'agents' || recentMode === 'agents_and_directories';
  const showDirectories = recentMode === 'directories' || recentMode === 'agents_and_directories';
  const agents = recentFilters && showAgents ? recentFilters.agents.slice(0, recentLimit) : [];
  const folders =
    recentFilters && showDirectories
      ? recentFilters.directories
          .filter((entry) => directoryLeafName(entry.working_directory) !== '')
          .slice(0, recentLimit)
      : [];

  // A recent item is marked while the library shows exactly its filter.
  const onLibrary = page === 'library';
  const noDate = untilDate === '';
  const markedAgent =
    onLibrary && noDate && selectedDirectories.length === 0 && selectedSources.length === 1
      ? agents.find((agent) => agent.product_id === selectedSources[0])?.product_id ?? null
      : null;
  const markedFolder =
    onLibrary && noDate && selectedSources.length === 0 && selectedDirectories.length === 1
      ? folders.find((entry) => entry.working_directory === selectedDirectories[0])?.working_directory ?? null
      : null;
  const conversationsActive = onLibrary && markedAgent === null && markedFolder === null;

  return (
    <aside className="sidebar">
      <div className="brand">
        <span className="brand-mark" aria-hidden="true">
          <Icon name="brand" size={20} />
        </span>
        <span className="brand-text">
          <strong>Quendrel</strong>
          <span className="brand-subtitle">{t('brand.subtitle')}</span>
        </span>
      </div>
      <nav className="sidebar-nav" aria-label={t('nav.main')}>
        <NavItem icon="search" label={t('nav.search')} active={page === 'search'} onClick={() => props.onNavigate('search')} />
        <NavItem
          icon="library"
          label={t('nav.library')}
          active={conversationsActive}
          onClick={() => props.onNavigate('library')}
        />
        {favoriteCount > 0 ? (
          <NavItem
            icon="star"
            label={t('nav.favorites')}
            active={page === 'favorites'}
            className="is-indented"
            onClick={() => props.onNavigate('favorites')}
          />
        ) : null}
        {agents.length > 0 || folders.length > 0 ? (
          <div className="sidebar-recent">
            {/* Each entry is named by its kind and label; the count beside
                it is drawn by the style sheet, so what is shown as text is
                exactly the part of the name a voice user would say. */}
            {agents.map((agent) => {
              const name = productName(agent.product_id, agent.product_name);
              return (
                <button
                  key={agent.product_id}
                  type="button"
                  className={['recent-item', markedAgent === agent.product_id ? 'is-active' : null]
                    .filter(Boolean)
                    .join(' ')}
                  aria-current={markedAgent === agent.product_id ? 'page' : undefined}
                  aria-label={t('nav.recentAgentAria', { name })}
                  title={name}
                  onClick={() => props.onRecentAgent(agent.product_id)}
                >
                  {/* The name follows: the icon is only drawn. */}
                  <span className="recent-icon-frame" aria-hidden="true">
                    <AgentIcon name={agent.product_id} className="recent-icon" />
                  </span>
                  <span className="recent-label">{name}</span>
                  <span className="recent-count" data-count={agent.session_count} />
                </button>
              );
            })}
            {agents.length > 0 && folders.length > 0 ? <hr className="recent-divider" /> : null}
            {folders.map((entry) => {
              const leaf = directoryLeafName(entry.working_directory);
              return (
                <button
                  key={entry.working_directory}
                  type="button"
                  className={['recent-item', markedFolder === entry.working_directory ? 'is-active' : null]
                    .filter(Boolean)
                    .join(' ')}
                  aria-current={markedFolder === entry.working_directory ? 'page' : undefined}
                  aria-label={t('nav.recentDirectoryAria', { name: leaf, path: entry.working_directory })}
                  title={entry.working_directory}
                  onClick={() => props.onRecentDirectory(entry.working_directory)}
                >
                  <Icon name="folder" size={16} />
                  <span className="recent-label">{leaf}</span>
                  <span className="recent-count" data-count={entry.session_count} />
                </button>
              );
            })}
          </div>
        ) : null}
        <NavItem icon="export" label={t('nav.export')} active={page === 'export'} onClick={() => props.onNavigate('export')} />
        <div className="sidebar-spacer" />
        <NavItem
          icon="source"
          label={t('nav.sources')}
          active={page === 'sources'}
          className="is-muted"
          onClick={() => props.onNavigate('sources')}
        />
        <NavItem
          icon="settings"
          label={t('nav.settings')}
          active={page === 'settings'}
          className="is-muted"
          onClick={() => props.onNavigate('settings')}
        />
      </nav>
    </aside>
  );
}
