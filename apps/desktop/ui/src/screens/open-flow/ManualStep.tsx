// The manual layout form: the format and folders typed in, and why detection offered nothing.
import { useState } from 'preact/hooks';
import { type FormatCapability, kFormats } from '../../bridge/formats';
import type { ProjectSource, RefusedLayout } from '../../bridge/types';
import { Button } from '../../ui';
import { folderName, type HeadingRef, isYoloFormat, type ManualForm, manualRequest, manualStart } from './model';

const kCapabilityTexts: Record<FormatCapability, string> = {
  box: 'Detection · boxes',
  polygon: 'Segmentation · polygons',
  obb: 'Oriented bounding boxes',
  keypoints: 'Pose · keypoints',
};

// One group per family, in the catalogue's order.
const kFormatGroups: { label: string; options: [string, string][] }[] = [...new Set(kFormats.map((f) => f.family))].map(
  (family) => ({
    label: family.toUpperCase(),
    options: kFormats.filter((f) => f.family === family).map((f) => [f.id, kCapabilityTexts[f.capability]]),
  }),
);

export function ManualStep({
  path,
  refusals,
  refusedLayout,
  heading,
  onBack,
  onSubmit,
}: {
  path: string;
  /** Why layouts detection found here were not offered. */
  refusals: string[];
  /** Where detection found the layout it refused: the form starts there. */
  refusedLayout?: RefusedLayout;
  heading: HeadingRef;
  onBack: () => void;
  onSubmit: (request: ProjectSource) => void;
}) {
  const [form, setForm] = useState<ManualForm>(() => manualStart(refusedLayout));
  const set = (field: keyof ManualForm) => (event: Event) =>
    setForm((f) => ({ ...f, [field]: (event.currentTarget as HTMLInputElement | HTMLSelectElement).value }));
  const yolo = isYoloFormat(form.format);
  const field = (id: keyof ManualForm, label: string, help: string) => (
    <label class="open-flow-field" key={id}>
      <span class="open-flow-label">{label}</span>
      <span class="open-flow-prefixed">
        <span class="open-flow-prefix">root /</span>
        <input class="kvo-input" name={id} required value={form[id]} onInput={set(id)} />
      </span>
      <span class="open-flow-help">{help}</span>
    </label>
  );
  return (
    <form
      class="open-flow-card"
      data-testid="open-flow-manual"
      onSubmit={(event) => {
        event.preventDefault();
        const request = manualRequest(path, form);
        if (request) onSubmit(request);
      }}
    >
      <span class="open-flow-eyebrow">Manual layout</span>
      <h1 ref={heading} tabIndex={-1}>
        Map {folderName(path)}
      </h1>
      {refusals.length > 0 ? (
        <div class="open-flow-warning" role="status" data-testid="open-flow-refusals">
          <strong>Kestrova found a layout here that it cannot import:</strong>
          <ul class="open-flow-refusals">
            {refusals.map((reason) => (
              <li key={reason}>{reason}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <p class="open-flow-muted">
        Tell Kestrova where each part of the dataset lives. All paths below are relative to the selected folder.
      </p>
      <div class="open-flow-field">
        <span class="open-flow-label">Dataset root</span>
        <code class="open-flow-path">{path}</code>
      </div>
      <label class="open-flow-field">
        <span class="open-flow-label">Annotation format</span>
        <select class="kvo-select" name="format" value={form.format} onChange={set('format')}>
          {kFormatGroups.map((group) => (
            <optgroup key={group.label} label={group.label}>
              {group.options.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
        <span class="open-flow-help">Choose the structure used by the source annotations.</span>
      </label>
      {field('imagesPath', 'Images directory', 'The folder containing JPEG or PNG images.')}
      {yolo ? field('labelsPath', 'Labels directory', 'Text labels with matching image file names.') : null}
      {yolo
        ? field(
            'yamlPath',
            'Class definitions',
            `Usually data.yaml${form.format === 'yolo_pose' ? '; it must include kpt_shape for keypoints.' : '.'}`,
          )
        : null}
      {yolo ? null : field('cocoPath', 'Annotations file', 'The COCO JSON file containing images, categories, and annotations.')}
      <p class="open-flow-muted">Kestrova will validate these locations before creating the workspace.</p>
      <div class="open-flow-actions">
        <Button variant="secondary" type="button" onClick={onBack}>
          Back
        </Button>
        <Button variant="primary" type="submit" data-testid="manual-open">
          Open dataset
        </Button>
      </div>
    </form>
  );
}
