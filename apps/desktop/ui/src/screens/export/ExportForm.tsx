// The export dialog's controls: format, pose box, what to include, splits, seed and destination.
import type { ComponentChildren } from 'preact';
import type { ExportPreflight, WorkflowStatus } from '../../bridge/types';
import { Button, Chip, cx, InfoTip, SegmentedControl, TextInput } from '../../ui';
import { qcTagName } from '../dashboard/model';
import {
  chosenPreset,
  formatNumber,
  kExportFormats,
  kPartSizes,
  kPoseBoxAbout,
  kStatusLabels,
  kStatusPresets,
  partSizeProblem,
  poseBoxProblem,
  poseInfoTexts,
  randomSeed,
  ratioSum,
  ratiosProblem,
  seedProblem,
  sumText,
  toggleStatus,
  type ExportForm as Form,
  type PartSizeChoice,
} from './model';

export interface ExportFormProps {
  form: Form;
  set: (change: Partial<Form>) => void;
  qcTagCounts: { tag: string; imageCount: number }[];
  preflight: ExportPreflight | null;
  poseEdited: boolean;
  onPoseTyped: (change: Partial<Form>) => void;
  patternText: string;
  onPatternInput: (text: string) => void;
  commitPattern: () => void;
  onNameTyped: (name: string) => void;
  onChoose: () => void;
}

function Row({ label, info, children }: { label: string; info?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="kx-row">
      <div class="kx-row-label">
        <span>{label}</span>
        {info ? <InfoTip label={label} content={info} /> : null}
      </div>
      <div class="kx-row-body">{children}</div>
    </div>
  );
}

const Problem = ({ text }: { text: string | null }) =>
  text ? (
    <p class="kx-invalid" role="alert">
      {text}
    </p>
  ) : null;

function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="kx-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function ExportFormView(props: ExportFormProps) {
  const { form, set, preflight } = props;
  const preset = chosenPreset(form);
  const redistribute = form.splitMode === 'redistribute';
  const chosenFormat = kExportFormats.find((f) => f.id === form.format);
  const poseInfo = poseInfoTexts(form, props.poseEdited, preflight).slice(1);
  const location = form.saveAs === 'folder' ? form.parentDir : form.archivePath;
  return (
    <div class="kx-form">
      <Row label="Format" info={chosenFormat?.description}>
        <div class="kx-formats" role="radiogroup" aria-label="Format">
          {kExportFormats.map((f) => (
            <label key={f.id} class={cx('kx-format', f.id === form.format && 'is-chosen')} title={f.description}>
              <input type="radio" name="kx-format" checked={f.id === form.format} onChange={() => set({ format: f.id })} />
              <span>{f.label}</span>
            </label>
          ))}
        </div>
        <p class="kx-hint">{chosenFormat?.description}</p>
      </Row>

      {form.format === 'yolo_pose' ? (
        <Row label="Pose box" info={kPoseBoxAbout}>
          <div class="kx-inline">
            <TextInput
              type="number"
              class="kx-number"
              placeholder="W"
              aria-label="Minimum box width (px)"
              value={form.poseWidth}
              onInput={(e) => props.onPoseTyped({ poseWidth: e.currentTarget.value })}
            />
            <span>×</span>
            <TextInput
              type="number"
              class="kx-number"
              placeholder="H"
              aria-label="Minimum box height (px)"
              value={form.poseHeight}
              onInput={(e) => props.onPoseTyped({ poseHeight: e.currentTarget.value })}
            />
            <span>px</span>
          </div>
          {poseInfo.map((text) => (
            <p key={text} class="kx-hint" data-testid="pose-info">
              {text}
            </p>
          ))}
          <Problem text={poseBoxProblem(form)} />
        </Row>
      ) : null}

      <Row label="Include">
        <div class="kx-chips" role="group" aria-label="Include">
          {kStatusPresets.map((p) => (
            <Chip key={p.label} pressed={preset === p.label} onClick={() => set({ statuses: [...p.statuses], customStatuses: false })}>
              {p.label}
            </Chip>
          ))}
          <Chip pressed={preset === null} onClick={() => set({ customStatuses: true })}>
            Custom
          </Chip>
        </div>
        {preset === null ? (
          <div class="kx-checks">
            {kStatusLabels.map(([status, label]) => (
              <Check
                key={status}
                label={label}
                checked={form.statuses.includes(status)}
                onChange={() => set({ statuses: toggleStatus(form.statuses, status as WorkflowStatus) })}
              />
            ))}
          </div>
        ) : null}
      </Row>

      {props.qcTagCounts.length > 0 ? (
        <Row label="Leave out">
          <div class="kx-chips" role="group" aria-label="Leave out">
            {props.qcTagCounts.map(({ tag, imageCount }) => {
              const on = form.excludeQcTags.includes(tag);
              return (
                <Chip
                  key={tag}
                  pressed={on}
                  onClick={() =>
                    set({ excludeQcTags: on ? form.excludeQcTags.filter((t) => t !== tag) : [...form.excludeQcTags, tag] })
                  }
                >
                  {`${qcTagName(tag)} (${formatNumber(imageCount)})`}
                </Chip>
              );
            })}
          </div>
        </Row>
      ) : null}

      <Row label="Splits">
        <SegmentedControl
          label="Splits"
          size="sm"
          value={form.splitMode}
          options={[
            { value: 'keep', label: 'Keep existing' },
            { value: 'redistribute', label: 'Redistribute' },
          ]}
          onChange={(splitMode) => set({ splitMode })}
        />
        {redistribute ? (
          <>
            <div class="kx-inline">
              {(
                [
                  ['Train', 'train'],
                  ['Validation', 'validation'],
                  ['Test', 'test'],
                ] as const
              ).map(([label, key]) => (
                <label key={key} class="kx-ratio">
                  <span>{label}</span>
                  <TextInput
                    type="number"
                    min={0}
                    max={100}
                    class="kx-number"
                    value={form[key]}
                    onInput={(e) => set({ [key]: e.currentTarget.value })}
                  />
                </label>
              ))}
              <span class="kx-sum" data-testid="ratio-sum">
                Σ {sumText(ratioSum(form))}
              </span>
            </div>
            <Problem text={ratiosProblem(form)} />
            <Check label="Group frames by sequence folder" checked={form.groupBySourceFolder} onChange={(on) => set({ groupBySourceFolder: on })} />
            <Check label="Keep tiles of one source image together" checked={form.groupTiles} onChange={(on) => set({ groupTiles: on })} />
            {form.groupTiles ? (
              <label class="kx-field">
                <span>Grouping pattern (regular expression)</span>
                <TextInput
                  value={props.patternText}
                  spellcheck={false}
                  onInput={(e) => props.onPatternInput(e.currentTarget.value)}
                  onBlur={props.commitPattern}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      props.commitPattern();
                    }
                  }}
                />
              </label>
            ) : null}
            <Check label="Prevent duplicate leakage across splits" checked={form.duplicateSafe} onChange={(on) => set({ duplicateSafe: on })} />
            <div class="kx-inline">
              <label class="kx-field kx-seed">
                <span>Seed</span>
                <TextInput type="text" inputMode="numeric" value={form.seed} onInput={(e) => set({ seed: e.currentTarget.value })} />
              </label>
              <Button size="sm" variant="quiet" onClick={() => set({ seed: String(randomSeed()) })}>
                Generate random seed
              </Button>
            </div>
            <Problem text={seedProblem(form)} />
          </>
        ) : null}
      </Row>

      <Row label="Save as">
        <SegmentedControl
          label="Save as"
          size="sm"
          value={form.saveAs}
          options={[
            { value: 'folder', label: 'Folder' },
            { value: 'zip', label: 'Zip archive' },
          ]}
          onChange={(saveAs) => set({ saveAs })}
        />
      </Row>

      <Row label={form.saveAs === 'folder' ? 'Location' : 'Archive'}>
        <div class="kx-inline">
          <Button size="sm" onClick={props.onChoose}>
            {location ? 'Change…' : 'Choose…'}
          </Button>
          <span class={cx('kx-path', !location && 'kx-muted')} title={location ?? undefined} data-testid="export-location">
            {location ?? (form.saveAs === 'folder' ? 'No folder selected' : 'No file chosen')}
          </span>
        </div>
      </Row>

      {form.saveAs === 'folder' ? (
        <Row label="Name">
          <TextInput aria-label="New folder name" value={form.folderName} onInput={(e) => props.onNameTyped(e.currentTarget.value)} />
        </Row>
      ) : (
        <Row label="Part size">
          <SegmentedControl
            label="Part size"
            size="sm"
            wrap
            value={form.partSize}
            options={kPartSizes.map((p) => ({ value: p.value, label: p.label }))}
            onChange={(partSize: PartSizeChoice) => set({ partSize })}
          />
          {form.partSize === 'custom' ? (
            <label class="kx-inline">
              <TextInput
                type="number"
                min={0.1}
                step={0.5}
                class="kx-number"
                aria-label="Part size in GB"
                value={form.customGb}
                onInput={(e) => set({ customGb: e.currentTarget.value })}
              />
              <span>GB</span>
            </label>
          ) : null}
          <Problem text={partSizeProblem(form)} />
        </Row>
      )}
    </div>
  );
}
