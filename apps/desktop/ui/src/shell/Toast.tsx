import type { ToastAction } from '../state/view-state';

export const kToastMs = 3500;
export const kActionToastMs = 8000;

/** A polite status region; empty while no toast shows. */
export function Toast({ text, action, onDismiss }: { text: string | null; action?: ToastAction | null; onDismiss?: () => void }) {
  return (
    <div id="toast-region" data-testid="toast-region" class="kvo-toast-region" role="status" aria-live="polite">
      {text ? (
        <div class={action ? 'kvo-toast kvo-toast-with-action' : 'kvo-toast'} data-testid="toast">
          <span>{text}</span>
          {action ? (
            <button
              type="button"
              class="kvo-toast-action"
              data-testid="toast-action"
              onClick={() => {
                onDismiss?.();
                action.run();
              }}
            >
              {action.label}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
