// The settings dialog: every change is saved at once, control by control, through the shell's
// settings holders; there is no Apply button.
import { useRef, useState } from 'preact/hooks';
import { userIdentitySet } from '../../bridge/commands/app';
import { errorMessage } from '../../bridge/ipc';
import { useModalFocus } from '../../ui/focus-trap';
import type { SettingsDialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Badge, cx, IconButton } from '../../ui';
import { useNullAreaSource } from '../editor/null-area';
import { AppTab } from './AppTab';
import { hostedSettingsPanels } from './hosted';
import { takeRequestedTab, type SettingsTab } from './open-at';
import { ProjectTab } from './ProjectTab';
import { effectiveNodataTolerance, type ThemeChoice } from './rules';
import './settings.css';

type TabKey = SettingsTab;

const kTabs: { key: TabKey; name: string; title: string; subtitle: string; footer: string }[] = [
  {
    key: 'project',
    name: 'This project',
    title: 'Project settings',
    subtitle: 'Annotation conversion, background cleanup, and export defaults for this dataset.',
    footer: 'Stored in this dataset’s .kestrova folder',
  },
  {
    key: 'application',
    name: 'Application',
    title: 'Application settings',
    subtitle: 'User identity, appearance, and global workspace defaults for this Kestrova installation.',
    footer: 'Stored with this Kestrova installation',
  },
  {
    key: 'aiAssist',
    name: 'AI assist',
    title: 'AI assist (Smart Select)',
    subtitle: 'On-device interactive segmentation models for instant point-and-click polygon tracing.',
    footer: 'Models are stored with this Kestrova installation, never in your dataset folder',
  },
];

export const displayNameUpdated = (name: string) => `Display name updated to "${name}"`;
export const displayNameFailed = (message: string) => `Failed to update display name: ${message}`;

export function SettingsDialog({ form, onClose }: SettingsDialogProps) {
  const shell = useShell();
  const { settings } = shell;
  const hasProject = form === 'project';
  const tabs = kTabs.filter((t) => hasProject || t.key !== 'project');
  const [tab, setTab] = useState<TabKey>(() => takeRequestedTab() ?? (hasProject ? 'project' : 'application'));
  const current = tabs.find((t) => t.key === tab) ?? tabs[0]!;
  const card = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  useModalFocus(card, closeButton, onClose);

  const updateDisplayName = async (name: string) => {
    try {
      const identity = await userIdentitySet(name);
      shell.setIdentity(identity);
      shell.showToast(displayNameUpdated(identity.displayName));
      shell.raise('data');
    } catch (error) {
      shell.showToast(displayNameFailed(errorMessage(error)));
    }
  };

  // Only over an image shown in the editor can its colour be picked and its coverage told.
  const nullArea = useNullAreaSource();
  const nullAreaShown = hasProject ? nullArea : null;
  const project = settings.project;
  const nullAreaCoverage =
    nullAreaShown && typeof project?.nodataColor === 'string'
      ? nullAreaShown.coverage(project.nodataColor, effectiveNodataTolerance(project))
      : null;
  const onPickNullArea = nullAreaShown
    ? () => {
        onClose();
        nullAreaShown.pick((color) => settings.updateProject({ nodataColor: color }));
      }
    : undefined;

  const AiAssist = hostedSettingsPanels.aiAssist;
  return (
    <div
      class="settings-backdrop"
      data-testid="settings-backdrop"
      onClick={(event) => event.target === event.currentTarget && onClose()}
    >
      <div ref={card} class="settings-window" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <header class="settings-header">
          <h2 id="settings-title">Settings</h2>
          <IconButton icon="close" label="Close settings" onClick={onClose} />
        </header>
        <div class="settings-body">
          <nav class="settings-rail">
            <h3 class="settings-rail-title">SETTINGS</h3>
            <div role="tablist" aria-label="Settings categories" aria-orientation="vertical">
              {tabs.map((t) => (
                <button
                  key={t.key}
                  type="button"
                  role="tab"
                  id={`settings-tab-${t.key}`}
                  aria-selected={t.key === current.key ? 'true' : 'false'}
                  aria-controls="settings-panel"
                  class={cx('settings-tab', t.key === current.key && 'settings-tab-active')}
                  onClick={() => setTab(t.key)}
                >
                  {t.name}
                </button>
              ))}
            </div>
          </nav>
          <section id="settings-panel" class="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${current.key}`}>
            <div class="settings-panel-head">
              <div>
                <h3 class="settings-panel-title">{current.title}</h3>
                <p class="settings-panel-subtitle">{current.subtitle}</p>
              </div>
              <Badge tone="ok">Saved</Badge>
            </div>
            {settings.saveError ? (
              <div class="settings-status-box settings-status-error" role="alert" data-testid="settings-error">
                {settings.saveError}
              </div>
            ) : null}
            {current.key === 'project' ? (
              <ProjectTab
                project={settings.project}
                app={settings.app}
                update={settings.updateProject}
                nullAreaCoverage={nullAreaCoverage}
                onPickNullArea={onPickNullArea}
              />
            ) : current.key === 'application' ? (
              <AppTab
                app={settings.app}
                update={settings.updateApp}
                identity={shell.state.identity}
                onUpdateDisplayName={updateDisplayName}
                theme={shell.state.theme as ThemeChoice}
                onThemeChange={shell.cycleTheme}
              />
            ) : !settings.app ? (
              <p class="settings-loading">Loading settings…</p>
            ) : AiAssist ? (
              <AiAssist
                smartSelectStatus={shell.smartSelect.status}
                smartSelectError={shell.smartSelect.error}
                onSmartSelectChanged={shell.smartSelect.refresh}
              />
            ) : null}
          </section>
        </div>
        <footer class="settings-footer">
          <span class="settings-footer-note">{current.footer}</span>
          <button ref={closeButton} type="button" class="kvo-button kvo-button-primary kvo-button-md" onClick={onClose}>
            <span class="kvo-button-label">Done</span>
          </button>
        </footer>
      </div>
    </div>
  );
}
