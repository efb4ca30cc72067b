// A button text that changes for a moment ("Copied", "Exporting…") without
// changing the button's width: every text it can take is laid in the same
// grid cell, the ones not shown kept invisible and out of the accessible name,
// so the buttons beside it stay where they are.
interface SteadyLabelProps {
  shown: string;
  others: readonly string[];
}

export function SteadyLabel({ shown, others }: SteadyLabelProps) {
  return (
    <span className="steady-label">
      <span>{shown}</span>
      {others
        .filter((other) => other !== shown)
        .map((other) => (
          <span key={other} className="steady-label-spare" aria-hidden="true">
            {other}
          </span>
        ))}
    </span>
  );
}
