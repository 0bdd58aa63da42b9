import { isScopeFiltered, kEmptyScope } from '../state/scope';
import { DatasetPanel } from './DatasetPanel';
import { Inspector } from './Inspector';
import { Mount, mounts } from './mounts';
import type { ShellApi } from './shell-context';

function EmptyCanvas({ shell }: { shell: ShellApi }) {
  const { scope, listTotal } = shell.state;
  if (isScopeFiltered(scope) && listTotal === 0) {
    return (
      <div class="app-canvas-empty" data-testid="canvas-empty">
        <h2>No images match this scope</h2>
        <p>Nothing here right now.</p>
        <button type="button" class="app-link-button" onClick={() => shell.applyScope(kEmptyScope)}>
          Show all images
        </button>
      </div>
    );
  }
  return (
    <div class="app-canvas-empty" data-testid="canvas-empty">
      <h2>Select an image to begin</h2>
      <p>Choose one from the filmstrip below.</p>
    </div>
  );
}

export function AnnotateView({ shell }: { shell: ShellApi }) {
  const { state } = shell;
  return (
    <div class="app-annotate" data-testid="annotate-view">
      <Mount component={mounts.toolRail} props={{}} />
      {state.datasetPanel.open ? <DatasetPanel shell={shell} /> : null}
      <main class="app-workspace">
        <Mount component={mounts.editorTopStrip} props={{}} />
        <div class="app-canvas-area">
          {state.currentImageId && mounts.editorCanvas ? (
            <>
              <Mount component={mounts.editorCanvas} props={{}} />
              <Mount component={mounts.editorPresenceBanner} props={{}} />
            </>
          ) : (
            <EmptyCanvas shell={shell} />
          )}
        </div>
        {state.showFilmstrip ? <Mount component={mounts.filmstrip} props={{}} /> : null}
      </main>
      {state.showInspector ? <Inspector shell={shell} /> : null}
    </div>
  );
}
