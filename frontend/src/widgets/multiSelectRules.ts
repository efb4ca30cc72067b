// The option list and summary of a multi-select control, apart from its DOM.

export interface MultiSelectOption {
  value: string;
  label: string;
  count?: number;
  icon?: string;
}

export type OptionOrder = (options: MultiSelectOption[]) => MultiSelectOption[];

export function countThenLabel(collator: Intl.Collator): OptionOrder {
  return (options) =>
    [...options].sort((a, b) => (b.count ?? 0) - (a.count ?? 0) || collator.compare(a.label, b.label));
}

// The offered options plus every selected value no longer offered (count 0),
// so it can still be unticked.
export function withSelectedOptions(options: readonly MultiSelectOption[], selected: readonly string[]) {
  const offered = new Set(options.map((option) => option.value));
  const extra = selected.filter((value) => !offered.has(value)).map((value) => ({ value, label: value, count: 0 }));
  return [...options, ...extra];
}

export interface SummaryTexts {
  all: string;
  many: (count: number) => string;
  empty?: string;
}

export function multiSelectSummary(
  options: readonly MultiSelectOption[],
  selected: readonly string[],
  texts: SummaryTexts,
): string {
  if (selected.length === 0) return texts.empty ?? texts.all;
  if (selected.length === 1) {
    const only = selected[0]!;
    return options.find((option) => option.value === only)?.label ?? only;
  }
  return texts.many(selected.length);
}

export function toggleValue(selected: readonly string[], value: string, on: boolean): string[] {
  const without = selected.filter((item) => item !== value);
  return on ? [...without, value] : without;
}
