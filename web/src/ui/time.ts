// The clock time of a log entry as the control UI shows it: the user's locale, 24-hour, with
// seconds (what `toLocaleTimeString([], { hour12: false })` gives). One formatter serves the
// page: building one per call costs a third of a millisecond, which a list of entries pays once
// per line every time it is drawn.

const clock = new Intl.DateTimeFormat([], { hour: 'numeric', minute: 'numeric', second: 'numeric', hour12: false });

export function clockTime(ms: number): string {
  const date = new Date(ms);
  // A time outside the date range reads as the date's own text ("Invalid Date").
  return Number.isNaN(date.getTime()) ? date.toLocaleTimeString([], { hour12: false }) : clock.format(date);
}
