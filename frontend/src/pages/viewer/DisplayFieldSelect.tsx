// The choice of display fields, in their fixed order, as the viewer, the
// export page and the settings page show it (the viewer with each field's count).
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';

import { MultiSelect } from '../../widgets/MultiSelect';
import type { MultiSelectOption } from '../../widgets/multiSelectRules';
import { DISPLAY_FIELDS, DISPLAY_FIELD_LABEL_KEYS } from './messageRules';

export function displayFieldOptions(
  t: (key: string) => string,
  counts?: Readonly<Record<string, number>>,
): MultiSelectOption[] {
  return DISPLAY_FIELDS.map((field) => {
    const option: MultiSelectOption = { value: field, label: t(DISPLAY_FIELD_LABEL_KEYS[field]) };
    if (counts) option.count = counts[field] ?? 0;
    return option;
  });
}

// The fixed order of the fields, whatever the counts.
const FIXED_ORDER = (options: MultiSelectOption[]) => options;

interface DisplayFieldSelectProps {
  selected: readonly string[];
  onChange: (fields: string[]) => void;
  counts?: Readonly<Record<string, number>>;
  className?: string;
}

export function DisplayFieldSelect({ selected, onChange, counts, className }: DisplayFieldSelectProps) {
  const { t } = useTranslation();
  const options = useMemo(() => displayFieldOptions(t, counts), [t, counts]);
  return (
    <MultiSelect
      className={className}
      label={t('settings.displayFieldsLabel')}
      all={t('settings.allDisplayFields')}
      empty={t('settings.noDisplayFields')}
      many={(count) => t('settings.selectedDisplayFieldCount', { count })}
      options={options}
      order={FIXED_ORDER}
      selected={selected}
      onChange={onChange}
    />
  );
}
