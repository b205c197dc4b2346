// Button looks shared by the session screens.
export const PRIMARY_BUTTON =
  "min-h-control-md px-4 py-2 rounded-md bg-primary-strong text-on-primary font-semibold hover:bg-primary-strong-hover transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed";
export const QUIET_BUTTON =
  "min-h-control-md px-4 py-2 rounded-md border border-line hover:bg-hover transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed";
export const DANGER_BUTTON =
  "min-h-control-md px-4 py-2 rounded-md bg-danger-solid text-on-danger font-semibold hover:brightness-110 transition-filter focus-ring-danger";
