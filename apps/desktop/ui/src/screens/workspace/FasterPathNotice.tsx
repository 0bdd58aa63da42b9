// The notice that the open shared folder is also mounted somewhere that reads faster.
import { useRef, useState } from 'preact/hooks';
import { useShell } from '../../shell/shell-context';
import { Button, Icon } from '../../ui';
import { openFromFasterPath } from './actions';

export const fasterPathText = (path: string) => `This shared folder is also mounted at ${path}, which reads much faster.`;

export function FasterPathNotice() {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  const [busy, setBusy] = useState(false);
  const path = shell.project?.fasterPath;
  if (!path || path === shell.state.dismissedFasterPath) return null;
  return (
    <div class="ws-faster-path" role="status" data-testid="faster-path-notice">
      <Icon name="info" size={16} />
      <span>{fasterPathText(path)}</span>
      <Button
        size="sm"
        variant="secondary"
        loading={busy}
        onClick={() => {
          setBusy(true);
          void openFromFasterPath(() => ref.current, path).finally(() => setBusy(false));
        }}
      >
        Open from there
      </Button>
      <button
        type="button"
        class="kvo-button kvo-button-quiet kvo-button-sm kvo-button-icon-only"
        aria-label="Keep using this path"
        title="Keep using this path"
        onClick={() => shell.dismissFasterPath(path)}
      >
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
