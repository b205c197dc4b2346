// A switch: a button with the switch role that flips its value on click.
export interface ToggleSwitchProps {
  id?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  labelledBy: string;
  describedBy?: string;
  disabled?: boolean;
}

export function ToggleSwitch({ id, checked, onChange, labelledBy, describedBy, disabled = false }: ToggleSwitchProps) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      class="kesu-switch relative inline-flex shrink-0 rounded-full focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
    >
      <span class="kesu-switch-knob absolute rounded-full" aria-hidden="true" />
    </button>
  );
}
