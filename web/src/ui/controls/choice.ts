/** One option of a choice list. */
export interface ChoiceOption {
  value: string;
  label: string;
  /** Muted text after the label. */
  hint?: string;
}
