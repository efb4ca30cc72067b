import type { ReactNode } from 'react';

import { AgentIcon } from './AgentIcon';
import { dropKeyRepeat } from './BusyButton';

interface ConversationRowProps {
  productKey: string;
  productName: string;
  title: string;
  time: string;
  folder?: string | null;
  selected: boolean;
  onClick: () => void;
  badge?: ReactNode;
  afterFolder?: ReactNode;
  details?: ReactNode;
  actions?: ReactNode;
}

export function ConversationRow(props: ConversationRowProps) {
  const { productKey, productName, title, time, folder, selected, onClick, badge, afterFolder, details, actions } =
    props;
  return (
    <div className={['conversation-row', selected ? 'is-selected' : null].filter(Boolean).join(' ')}>
      <button
        type="button"
        className="conversation-row-main"
        onClick={onClick}
        onKeyDown={dropKeyRepeat}
        aria-current={selected || undefined}
      >
        <AgentIcon name={productKey} className="conversation-row-icon" />
        <span className="conversation-row-body">
          <span className="conversation-row-title">
            {/* Cut short to one line: the whole title is its tooltip. */}
            <strong title={title}>{title}</strong>
            {badge}
          </span>
          <span className="conversation-row-meta">
            <span>{productName}</span>
            <span aria-hidden="true"> · </span>
            <span>{time}</span>
            {folder ? (
              <>
                <span aria-hidden="true"> · </span>
                <span className="conversation-row-folder" title={folder}>
                  {folder}
                </span>
              </>
            ) : null}
            {afterFolder}
          </span>
          {details}
        </span>
      </button>
      {actions ? <div className="conversation-row-actions">{actions}</div> : null}
    </div>
  );
}
