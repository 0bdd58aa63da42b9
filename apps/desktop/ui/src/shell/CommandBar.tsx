import { useRef } from 'preact/hooks';
import { shortcutHint } from '../ui/shortcuts';
import { Button } from '../ui/Button';
import type { IconName } from '../ui/icons';
import { Icon } from '../ui/icons';
import { ProductMark } from '../ui/ProductMark';
import { useDensity } from './density';
import { Mount, mounts, type ProjectActions } from './mounts';
import { projectName } from '../ui/project-name';
import type { ShellApi } from './shell-context';
import { themeButton } from './theme';
import { counted } from '../ui/plural';

/** A command button's name and tooltip: its label, then its hint in parentheses. */
export const commandName = (label: string, hint?: string) => (hint ? `${label} (${hint})` : label);

export const importIssueCount = (shell: ShellApi) =>
  shell.project?.diagnostics.filter((d) => d.severity === 'error').length ?? 0;

interface CommandProps {
  label: string;
  hint?: string;
  icon: IconName;
  testId: string;
  pressed?: boolean;
  disabled?: boolean;
  loading?: boolean;
  variant?: 'primary' | 'secondary' | 'quiet';
  onClick?: () => void;
}

function Command({ label, hint, icon, testId, pressed, disabled, loading, variant = 'quiet', onClick }: CommandProps) {
  const name = commandName(label, hint);
  return (
    <Button
      variant={variant}
      icon={icon}
      aria-label={name}
      title={name}
      aria-pressed={pressed === undefined ? undefined : pressed ? 'true' : 'false'}
      data-testid={testId}
      disabled={disabled}
      loading={loading}
      onClick={onClick}
    >
      {label}
    </Button>
  );
}

export function CommandBar({ shell, actions }: { shell: ShellApi; actions: ProjectActions | null }) {
  const bar = useRef<HTMLElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const { state, project } = shell;
  const issues = importIssueCount(shell);
  useDensity(bar, content, `${state.view}:${issues}:${state.committing}`);
  if (!project) return null;
  const theme = themeButton(state.theme);
  const annotate = state.view === 'annotate';
  return (
    <header ref={bar} class="app-commandbar" data-density="full" data-testid="command-bar">
      <div ref={content} class="app-commandbar-content">
        <div class="app-identity" title={project.datasetRoot} data-testid="project-identity">
          <ProductMark size={24} />
          <div class="app-identity-text">
            <strong class="app-identity-name">{projectName(project)}</strong>
            <span class="app-identity-counts">
              {counted(project.imageCount, 'image')} · {counted(project.classes.length, 'class', 'classes')}
            </span>
          </div>
        </div>
        {issues > 0 ? (
          <span class="app-import-issues kvo-tone-danger" data-testid="import-issues">
            <Icon name="alert" size={15} />
            <span class="app-import-issues-label">{counted(issues, 'import issue')}</span>
          </span>
        ) : null}
        <div class="app-group app-history" role="group" aria-label="History">
          <Command label="Undo" hint={shortcutHint('mod+Z')} icon="undo" testId="undo" disabled={!actions} onClick={() => void actions?.undoFromShell()} />
          <Command label="Redo" hint={shortcutHint('mod+Shift+Z')} icon="redo" testId="redo" disabled={!actions} onClick={() => void actions?.redoFromShell()} />
        </div>
        <div class="app-group app-view-tabs" role="group" aria-label="Views">
          <Command label="Dashboard" icon="dashboard" testId="view-dashboard" pressed={!annotate} onClick={() => shell.showView('dashboard')} />
          <Command label="Annotate" icon="polygon" testId="view-annotate" pressed={annotate} onClick={() => shell.showView('annotate')} />
        </div>
        <div class="app-spacer" />
        {annotate ? (
          <div class="app-group app-panels" role="group" aria-label="Workspace panels">
            <Command label="Dataset" icon="dataset" testId="panel-dataset" pressed={state.datasetPanel.open} onClick={() => shell.toggleDatasetPanel()} />
            <Command label="Images" hint="F" icon="images" testId="panel-images" pressed={state.showFilmstrip} onClick={() => shell.setFilmstripShown('toggle')} />
            <Command label="Inspector" hint="I" icon="inspector" testId="panel-inspector" pressed={state.showInspector} onClick={() => shell.setInspector('toggle')} />
          </div>
        ) : null}
        <div class="app-group app-actions">
          <Mount component={mounts.syncStatusControl} props={{}} />
          <Button
            variant="quiet"
            icon={theme.icon}
            id="theme-toggle"
            data-testid="theme-toggle"
            data-theme-value={state.theme}
            aria-label={theme.name}
            title={theme.tooltip}
            onClick={shell.cycleTheme}
          />
          <Command label="About Kestrova" icon="info" testId="about-button" onClick={() => shell.openDialog('about')} />
          <Command label="Settings" icon="settings" testId="settings-button" onClick={() => shell.openDialog('settings')} />
          <Command
            label={state.committing ? 'Committing…' : 'Commit'}
            hint={shortcutHint('mod+S')}
            icon="commit"
            testId="commit-button"
            variant="secondary"
            loading={state.committing}
            disabled={!actions}
            onClick={() => void actions?.commitFromShell()}
          />
          <Command label="Validate" icon="validate" testId="validate-button" variant="secondary" onClick={() => shell.openDialog('validation')} />
          <Command label="Export" icon="export" testId="export-button" variant="primary" onClick={() => shell.openDialog('export')} />
        </div>
      </div>
    </header>
  );
}
