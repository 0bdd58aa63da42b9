export const kToastMs = 3500;

/** A polite status region; empty while no toast shows. */
export function Toast({ text }: { text: string | null }) {
  return (
    <div id="toast-region" data-testid="toast-region" class="kvo-toast-region" role="status" aria-live="polite">
      {text ? (
        <div class="kvo-toast" data-testid="toast">
          {text}
        </div>
      ) : null}
    </div>
  );
}
