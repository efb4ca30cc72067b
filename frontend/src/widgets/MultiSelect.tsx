import { useEffect, useId, useMemo, useRef, useState } from 'react';

import { currentLanguage } from '../i18n/i18n';
import { AgentIcon } from './AgentIcon';
import {
  countThenLabel,
  multiSelectSummary,
  toggleValue,
  withSelectedOptions,
  type MultiSelectOption,
  type OptionOrder,
  type SummaryTexts,
} from './multiSelectRules';

interface MultiSelectProps extends SummaryTexts {
  label: string;
  options: readonly MultiSelectOption[];
  selected: readonly string[];
  onChange: (values: string[]) => void;
  order?: OptionOrder;
  className?: string;
  disabled?: boolean;
}

export function MultiSelect(props: MultiSelectProps) {
  const { label, options, selected, onChange, order, className, disabled } = props;
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const popoverId = useId();
  const language = currentLanguage();

  const listed = useMemo(() => {
    const all = withSelectedOptions(options, selected);
    return (order ?? countThenLabel(new Intl.Collator(language)))(all);
  }, [options, selected, order, language]);
  const summary = multiSelectSummary(listed, selected, props);

  useEffect(() => {
    if (!open) return undefined;
    const onPointer = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    // Escape closes and hands the focus back to the toggle, so the keyboard
    // goes on from where the choices were opened.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      const inside = root.current?.contains(document.activeElement) ?? false;
      setOpen(false);
      if (inside) toggle.current?.focus();
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    // The control is a group named by its label; the toggle reads what is
    // chosen, as drawn.
    <div
      className={['multi-select', open ? 'is-open' : null, className].filter(Boolean).join(' ')}
      role="group"
      aria-label={label}
      ref={root}
      onBlur={(event) => {
        // Tabbing (or clicking) out of the control closes its choices.
        const next = event.relatedTarget as Node | null;
        if (open && next && !event.currentTarget.contains(next)) setOpen(false);
      }}
    >
      <button
        ref={toggle}
        type="button"
        className="multi-select-toggle"
        aria-haspopup="true"
        aria-expanded={open}
        aria-controls={open ? popoverId : undefined}
        title={summary}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="multi-select-summary">{summary}</span>
        <span className="multi-select-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <div className="multi-select-popover" id={popoverId}>
          {listed.map((option) => {
            const checked = selected.includes(option.value);
            return (
              <label key={option.value} className="multi-select-option" title={option.label}>
                <input
                  type="checkbox"
                  checked={checked}
                  onChange={(event) => onChange(toggleValue(selected, option.value, event.target.checked))}
                />
                {option.icon ? <AgentIcon name={option.icon} className="multi-select-icon" /> : null}
                <span className="multi-select-label">{option.label}</span>
                {option.count !== undefined ? <span className="multi-select-count">{option.count}</span> : null}
              </label>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}
