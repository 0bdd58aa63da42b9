// "This project": conversion, background cleanup and export defaults of the open dataset.
import { useEffect, useState } from 'preact/hooks';
import type { AppSettings, ProjectSettings } from '../../bridge/types';
import { Button, ColorSwatch, Select, TextInput } from '../../ui';
import { ChoiceButtons, NumberRow, Row, Section, SwitchRow } from './fields';
import { hostedSettingsPanels } from './hosted';
import {
  appBrushOutput,
  appDefaultName,
  brushOutputHint,
  coverageText,
  effectiveBrushOutput,
  effectiveNodataTolerance,
  effectiveTolerance,
  kBrushOutputs,
  kCoverageWarningShare,
  kConvertedStrokeNote,
  kExportFormats,
  nodataColorToSend,
  toleranceToSend,
  type BrushOutput,
} from './rules';

export interface ProjectTabProps {
  project: ProjectSettings | null;
  app: AppSettings | null;
  update: (change: ProjectSettings) => void;
  /** The share of the editor's current image that the nodata rule matches, when it is known. */
  nullAreaCoverage?: number | null;
  /** Closes the dialog and lets the user pick the nodata colour in the editor's image. */
  onPickNullArea?: () => void;
}

export function ProjectTab({ project, app, update, nullAreaCoverage, onPickNullArea }: ProjectTabProps) {
  const SyncMode = hostedSettingsPanels.syncMode;
  const ClassColors = hostedSettingsPanels.classColors;
  if (!project) {
    return (
      <div class="settings-tab-body">
        {SyncMode ? <SyncMode /> : null}
        <p class="settings-empty">
          Open a project to change its settings. These live in the dataset's
          <code> .kestrova/project-settings.json</code>, so they travel with it.
        </p>
      </div>
    );
  }
  const effective = effectiveBrushOutput(project, app);
  const appDefault = appBrushOutput(app);
  const own = typeof project.brushOutput === 'string' ? (project.brushOutput as BrushOutput) : 'appDefault';
  const nodata = typeof project.nodataColor === 'string' ? project.nodataColor : undefined;
  const nodataTolerance = effectiveNodataTolerance(project);
  const coverage = typeof nullAreaCoverage === 'number' ? nullAreaCoverage : null;

  return (
    <div class="settings-tab-body">
      {SyncMode ? (
        <Section title="Shared folder">
          <SyncMode />
        </Section>
      ) : null}
      {ClassColors ? (
        <Section title="Class colors">
          <ClassColors />
        </Section>
      ) : null}
      <Section title="Brush output" note="Applied after finishing a stroke">
        <ChoiceButtons<BrushOutput | 'appDefault'>
          label="Brush output"
          choices={[
            { value: 'appDefault', label: `App default (${appDefaultName(appDefault)})` },
            ...kBrushOutputs.map(({ value, label }) => ({ value, label })),
          ]}
          active={own}
          onChoose={(value) => update({ brushOutput: value === 'appDefault' ? undefined : value })}
        />
        <p class="settings-hint" data-testid="brush-output-hint">
          {brushOutputHint(effective)}
          {effective !== 'mask' ? ` ${kConvertedStrokeNote}` : ''}
        </p>
        {effective === 'polygon' ? (
          <NumberRow
            label="Outline simplification"
            value={effectiveTolerance(project, app)}
            min={0.5}
            max={20}
            step={0.5}
            unit="px tolerance"
            rule="positive"
            onSend={(value) => update({ maskSimplificationTolerance: value })}
          />
        ) : null}
      </Section>

      <Section title="Background cleanup">
        <NodataColorRow color={nodata} onSave={(value) => update({ nodataColor: value })} onPick={onPickNullArea} />
        {nodata !== undefined ? (
          <NumberRow
            label="Colour tolerance"
            hint={
              <>
                How far a pixel may sit from that colour, per channel (0–64)
                {coverage !== null ? (
                  <span class="settings-coverage" data-testid="nodata-coverage">
                    {coverageText(coverage)}
                  </span>
                ) : null}
              </>
            }
            class={coverage !== null && coverage > kCoverageWarningShare ? 'warning' : undefined}
            value={nodataTolerance}
            min={0}
            max={64}
            unit="0–64"
            rule="notNegative"
            onSend={(value) => update({ nodataTolerance: toleranceToSend(value) })}
          />
        ) : null}
      </Section>

      <Section title="Editing and export" note="Edits live in memory until committed with Ctrl/Cmd+S">
        <NumberRow
          label="Default brush size"
          value={typeof project.defaultBrushDiameter === 'number' ? project.defaultBrushDiameter : 24}
          min={2}
          max={512}
          step={2}
          unit="pixels"
          rule="positive"
          onSend={(value) => update({ defaultBrushDiameter: value })}
        />
        <Row label="Default export format" htmlFor="settings-export-format">
          <Select
            id="settings-export-format"
            value={typeof project.defaultExportFormat === 'string' ? project.defaultExportFormat : ''}
            onChange={(event) => {
              const value = (event.target as HTMLSelectElement).value;
              update({ defaultExportFormat: value === '' ? undefined : value });
            }}
          >
            <option value="">Same as import</option>
            {kExportFormats.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </Select>
        </Row>
        <SwitchRow
          label="Commit on image change"
          hint="Writes edits to workspace automatically instead of waiting for Ctrl/Cmd+S"
          checked={project.autoCommitOnImageChange === true}
          onChange={(checked) => update({ autoCommitOnImageChange: checked })}
        />
      </Section>
    </div>
  );
}

function NodataColorRow({
  color,
  onSave,
  onPick,
}: {
  color: string | undefined;
  onSave: (value: string | undefined) => void;
  onPick: (() => void) | undefined;
}) {
  const [text, setText] = useState(color ?? '');
  useEffect(() => {
    if ((color ?? '') !== text && nodataColorToSend(text) !== null) setText(color ?? '');
  }, [color]);
  return (
    <Row
      label="Null / nodata colour"
      htmlFor="settings-nodata-color"
      class="settings-nodata-row"
      hint={
        color !== undefined
          ? 'Cleaning removes pixels within the tolerance of this colour.'
          : 'Not set. Cleaning falls back to removing very dark pixels.'
      }
    >
      <ColorSwatch color={color && color.length === 7 ? color : 'transparent'} />
      <TextInput
        id="settings-nodata-color"
        value={text}
        placeholder="#000000"
        onInput={(event) => {
          const typed = (event.target as HTMLInputElement).value;
          setText(typed);
          const sent = nodataColorToSend(typed);
          if (sent !== null) onSave(sent);
        }}
      />
      {onPick ? (
        <Button size="sm" variant="secondary" onClick={onPick}>
          Pick from image…
        </Button>
      ) : null}
      {color !== undefined ? (
        <Button
          size="sm"
          variant="quiet"
          onClick={() => {
            setText('');
            onSave(undefined);
          }}
        >
          Clear
        </Button>
      ) : null}
    </Row>
  );
}
