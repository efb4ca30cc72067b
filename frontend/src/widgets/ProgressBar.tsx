interface ProgressBarProps {
  value: number;
  indeterminate?: boolean;
  className?: string;
  label: string;
  // False for a fill that stands for no known share (it is not announced).
  announce?: boolean;
}

export function ProgressBar({ value, indeterminate = false, className, label, announce = true }: ProgressBarProps) {
  const clamped = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div
      className={['progress-bar', indeterminate ? 'is-indeterminate' : null, className].filter(Boolean).join(' ')}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate || !announce ? undefined : clamped}
    >
      <span className="progress-bar-fill" style={{ width: indeterminate ? '100%' : `${clamped}%` }} />
    </div>
  );
}
