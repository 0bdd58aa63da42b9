// "Application": identity, appearance and the defaults of this installation.
import { dialogPickFolder } from '../../bridge/commands/app';
import type { AppSettings, UserIdentity } from '../../bridge/types';
import { Button } from '../../ui';
import { DisplayNameField } from './DisplayNameField';
import { ChoiceButtons, NumberRow, Row, Section, SwitchRow } from './fields';
import { hostedSettingsPanels } from './hosted';
import { appBrushOutput, brushOutputHint, kBrushOutputs, kThemeLabels, type BrushOutput, type ThemeChoice } from './rules';

export interface AppTabProps {
  app: AppSettings | null;
  update: (change: Partial<AppSettings>) => void;
  identity: UserIdentity | null;
  onUpdateDisplayName: (name: string) => Promise<void>;
  theme: ThemeChoice;
  onThemeChange: () => void;
}

const num = (value: unknown) => (typeof value === 'number' ? value : undefined);

export function AppTab({ app, update, identity, onUpdateDisplayName, theme, onThemeChange }: AppTabProps) {
  if (!app) return <p class="settings-loading">Loading…</p>;
  const Storage = hostedSettingsPanels.storage;
  const LocalCopies = hostedSettingsPanels.localCopies;
  const brush = appBrushOutput(app);
  const mirrorRoot = typeof app.mirrorRoot === 'string' ? app.mirrorRoot : undefined;

  const pickMirrorRoot = async () => {
    try {
      const folder = await dialogPickFolder();
      if (folder) update({ mirrorRoot: folder });
    } catch {
      // A picker that could not be shown changes nothing.
    }
  };

  return (
    <div class="settings-tab-body">
      <Section title="User identity" note="Recorded in audit logs, change history, and active presence">
        <DisplayNameField identity={identity} onSave={onUpdateDisplayName} />
        <NumberRow
          label="Local copy storage budget"
          hint="0 means unlimited. Copies with local-only work are never removed automatically."
          value={num(app.mirrorBudgetGb)}
          min={0}
          max={4096}
          unit="GB"
          rule="finite"
          onSend={(value) => update({ mirrorBudgetGb: value })}
        />
        <NumberRow
          label="Smart Select embedding cache limit"
          value={num(app.embeddingCacheGb)}
          min={1}
          max={128}
          unit="GB"
          rule="finite"
          onSend={(value) => update({ embeddingCacheGb: value })}
        />
        <NumberRow
          label="Audit log retention"
          hint="Segments kept for each device. 0 keeps the complete audit history."
          value={num(app.auditLogSegmentsKept)}
          min={0}
          max={1024}
          unit="segments"
          rule="finite"
          onSend={(value) => update({ auditLogSegmentsKept: value })}
        />
      </Section>

      <Section title="Workspace">
        <Row label="Appearance">
          <Button size="sm" onClick={onThemeChange} data-testid="settings-theme">
            {kThemeLabels[theme]}
          </Button>
        </Row>
        <SwitchRow
          label="Open projects on the dashboard"
          checked={app.openProjectsOnDashboard !== false}
          onChange={(checked) => update({ openProjectsOnDashboard: checked })}
        />
        <SwitchRow
          label="Confirm before closing with uncommitted edits"
          checked={app.confirmCloseWithUncommittedEdits !== false}
          onChange={(checked) => update({ confirmCloseWithUncommittedEdits: checked })}
        />
      </Section>

      <Section title="Storage & Global defaults">
        <NumberRow
          label="Thumbnail cache limit"
          value={num(app.thumbnailCacheMb)}
          min={32}
          max={8192}
          step={32}
          unit="MB"
          rule="finite"
          onSend={(value) => update({ thumbnailCacheMb: value })}
        />
        <Row label="Default brush output" hint={brushOutputHint(brush)}>
          <ChoiceButtons<BrushOutput>
            label="Default brush output"
            choices={kBrushOutputs.map(({ value, label }) => ({ value, label }))}
            active={brush}
            onChoose={(value) => update({ defaultBrushOutput: value })}
          />
        </Row>
        {brush === 'polygon' ? (
          <NumberRow
            label="Default outline simplification"
            value={num(app.defaultMaskSimplificationTolerance) ?? 2}
            min={0.5}
            max={20}
            step={0.5}
            unit="px tolerance"
            rule="positive"
            onSend={(value) => update({ defaultMaskSimplificationTolerance: value })}
          />
        ) : null}
      </Section>

      <Section title="Shared folders">
        <NumberRow
          label="Give up reaching a folder after"
          value={num(app.networkProbeTimeoutMs)}
          min={250}
          max={30000}
          step={250}
          unit="ms"
          rule="finite"
          onSend={(value) => update({ networkProbeTimeoutMs: value })}
        />
        <NumberRow
          label="Retry a failed transfer"
          value={num(app.networkRetryAttempts)}
          min={1}
          max={10}
          unit="times"
          rule="finite"
          onSend={(value) => update({ networkRetryAttempts: value })}
        />
        <SwitchRow
          label="Check file contents when copying"
          checked={app.syncVerifyDeep === true}
          onChange={(checked) => update({ syncVerifyDeep: checked })}
        />
        <div class="settings-hosted" data-testid="settings-storage">
          {Storage ? (
            <Storage
              lowDiskWarningGb={num(app.lowDiskWarningGb) ?? 0}
              onSaveLowDiskWarningGb={(value) => update({ lowDiskWarningGb: value })}
            />
          ) : (
            <>
              <h5 class="settings-hosted-title">Storage</h5>
              <NumberRow
              label="Low disk space warning"
              value={num(app.lowDiskWarningGb)}
              min={0}
              max={4096}
              unit="GB"
              rule="always"
              onSend={(value) => update({ lowDiskWarningGb: value })}
              />
            </>
          )}
        </div>
        <NumberRow
          label="Bring in changes automatically"
          value={num(app.autoPullMinutes)}
          min={0}
          max={1440}
          unit="minutes"
          rule="always"
          onSend={(value) => update({ autoPullMinutes: value })}
        />
        <Row label="Local copies folder">
          <span class="settings-path" data-testid="settings-mirror-root">
            {mirrorRoot ?? 'Application data folder (default)'}
          </span>
          <Button size="sm" onClick={() => void pickMirrorRoot()}>
            Change…
          </Button>
          {mirrorRoot !== undefined ? (
            <Button size="sm" variant="quiet" onClick={() => update({ mirrorRoot: undefined })}>
              Use the default
            </Button>
          ) : null}
        </Row>
        {LocalCopies ? (
          <div class="settings-hosted">
            <h5 class="settings-hosted-title">Local copies on this computer</h5>
            <LocalCopies />
          </div>
        ) : null}
      </Section>
    </div>
  );
}
