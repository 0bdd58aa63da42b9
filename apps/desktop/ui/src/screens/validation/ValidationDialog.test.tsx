import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import { setTransport } from '../../bridge/wire';
import { DatasetPanel } from '../../shell/DatasetPanel';
import { ShellContext, useShell, type ShellApi } from '../../shell/shell-context';
import { useValidation, type ValidationHooks } from '../../shell/use-validation';
import { kEmptyScope, type Scope } from '../../state/scope';
import type { Finding, ValidationState } from '../../state/validation';
import { scopeChips } from '../browser/model';
import { finding, imageId, summary } from './fixtures';
import { ImageFindings } from './ImageFindings';
import { ValidationDialog } from './ValidationDialog';

let host: HTMLElement;
let fake: FakeTransport;
let state: ValidationState;
let hooks: { current: ValidationHooks };
let shell: ShellApi;
let onClose: ReturnType<typeof vi.fn>;

const kRanAt = '2026-12-16T10:00:00Z';
const settle = async () => {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
};
const emit = async (payload: unknown) => {
  act(() => fake.emit('validation-job', payload));
  await settle();
};
const dialog = () => document.querySelector<HTMLElement>('[data-testid="validation-dialog"]');
const buttons = () => [...(dialog()?.querySelectorAll('button') ?? [])];
const button = (label: string) => buttons().find((b) => b.textContent === label);
const groupOf = (ruleId: string) => dialog()!.querySelector<HTMLElement>(`[data-rule-id="${ruleId}"]`)!;
const badges = () => [...dialog()!.querySelectorAll('[data-testid="validation-summary"] .kvo-badge')];
const statusLine = () => dialog()!.querySelector('[data-testid="validation-status"]')?.textContent ?? null;
const click = async (el: HTMLElement | undefined) => {
  if (!el) throw new Error('nothing to click');
  act(() => el.click());
  await settle();
};

function Harness({ projectId, children }: { projectId: string | null; children?: preact.ComponentChildren }) {
  state = useValidation(projectId, hooks);
  const value = { ...shell, data: { ...shell.data, validation: state } } as ShellApi;
  return <ShellContext.Provider value={value}>{children}</ShellContext.Provider>;
}

const show = (projectId: string | null, children?: preact.ComponentChildren) =>
  act(() => render(<Harness projectId={projectId}>{children}</Harness>, host));
const openDialog = async (projectId = 'prj_1') => {
  show(projectId, <ValidationDialog onClose={onClose} />);
  await settle();
};

function PanelProbe() {
  return <DatasetPanel shell={useShell()} />;
}

const stored = (findings: Finding[]) => ({ findings, ranAt: kRanAt });

beforeEach(() => {
  fake = new FakeTransport().on('validation_last_findings', () => null).on('validation_start', () => 'job_1').on('validation_cancel', () => null).install();
  hooks = { current: { completed: vi.fn(), fixed: vi.fn() } };
  onClose = vi.fn();
  shell = {
    state: { scope: kEmptyScope },
    data: {},
    openImage: vi.fn(),
    openScope: vi.fn(),
    raise: vi.fn(),
  } as unknown as ShellApi;
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
});

describe('the validation state', () => {
  it('applies a progress that came before the start answered, once the id is known', async () => {
    const answer = deferred<string>();
    fake.on('validation_start', () => answer.promise);
    show('prj_1');
    await settle();
    act(() => state.start());
    await settle();
    await emit({ type: 'progress', jobId: 'job_1', phase: 'hashing', processedImages: 3, totalImages: 8 });
    expect(state.progress).toBeNull();
    answer.resolve('job_1');
    await settle();
    expect(state.progress).toEqual({ phase: 'hashing', processedImages: 3, totalImages: 8 });
    expect(state.running).toBe(true);
  });

  it('ignores a scan started elsewhere and events of another job', async () => {
    show('prj_1');
    await settle();
    await emit({ type: 'completed', jobId: 'job_other', findings: [finding('x.rule', 'error')], ranAt: kRanAt });
    expect(state.findings).toBeNull();
    act(() => state.start());
    await settle();
    await emit({ type: 'progress', jobId: 'job_other', phase: 'masks', processedImages: 1, totalImages: 2 });
    await emit({ type: 'failed', jobId: 'job_other', error: { code: 'x', message: 'not ours' } });
    expect(state.progress).toBeNull();
    expect(state.error).toBeNull();
    expect(state.running).toBe(true);
  });

  it('ends a scan on each final event', async () => {
    fake.on('validation_last_findings', () => stored([finding('old.rule', 'info')]));
    show('prj_1');
    await settle();
    const cases: [unknown, Partial<ValidationState>][] = [
      [{ type: 'cancelled', jobId: 'job_1' }, { error: null, ranAt: kRanAt }],
      [{ type: 'failed', jobId: 'job_1', error: { code: 'validation.project_closed', message: 'the project closed' } }, { error: 'the project closed', ranAt: kRanAt }],
      [{ type: 'completed', jobId: 'job_1', findings: [], ranAt: '2026-12-16T11:00:00Z' }, { error: null, ranAt: '2026-12-16T11:00:00Z', findings: [] }],
    ];
    for (const [event, expected] of cases) {
      act(() => state.start());
      await settle();
      await emit({ type: 'progress', jobId: 'job_1', phase: 'rules', processedImages: 1, totalImages: 1 });
      await emit(event);
      expect(state).toMatchObject({ running: false, progress: null, ...expected });
    }
    // Cancelling and failing kept the earlier findings; only the completed scan replaced them.
    expect(hooks.current.completed).toHaveBeenCalledTimes(1);
  });

  it('cancels only with a known job id', async () => {
    const answer = deferred<string>();
    fake.on('validation_start', () => answer.promise);
    show('prj_1');
    await settle();
    act(() => state.start());
    act(() => state.start());
    act(() => state.cancel());
    expect(fake.callsOf('validation_cancel')).toEqual([]);
    expect(fake.callsOf('validation_start')).toHaveLength(1);
    answer.resolve('job_1');
    await settle();
    act(() => state.cancel());
    expect(fake.callsOf('validation_cancel').map((c) => c.args)).toEqual([{ jobId: 'job_1' }]);
    expect(state.running).toBe(true);
  });

  it('shows a failed start and clears it at the next start', async () => {
    fake.on('validation_start', () => {
      throw { code: 'validation.no_project_open', message: 'no project is open', correlationId: 'c' };
    });
    show('prj_1');
    await settle();
    act(() => state.start());
    await settle();
    expect(state).toMatchObject({ running: false, error: 'no project is open' });
    fake.on('validation_start', () => 'job_2');
    act(() => state.start());
    expect(state.error).toBeNull();
  });

  it('removes exactly the fixed finding and leaves its twin', async () => {
    const fix = { kind: 'regenerateBoxFromPolygon', annotationId: 'ann_1' };
    const twin = () => finding('geometry.invalid_polygon', 'error', { imageId: imageId(1), annotationId: 'ann_1', message: 'same' });
    const first = { ...twin(), safeFix: fix };
    const second = twin();
    fake.on('validation_last_findings', () => stored([first, second]));
    const applied = deferred<unknown>();
    fake.on('validation_apply_fix', () => applied.promise);
    show('prj_1');
    await settle();
    const held = state.findings!;
    let done!: Promise<void>;
    act(() => {
      done = state.applyFix(held[0]!);
    });
    expect(state.applyingFor).toBe(`geometry.invalid_polygon:${imageId(1)}:ann_1::same`);
    applied.resolve({});
    await act(() => done);
    expect(fake.callsOf('validation_apply_fix').map((c) => c.args)).toEqual([{ fix }]);
    expect(state.findings).toEqual([held[1]]);
    expect(state.findings![0]).toBe(held[1]);
    expect(state.applyingFor).toBeNull();
    expect(hooks.current.fixed).toHaveBeenCalledTimes(1);
  });

  it('drops the stored findings and a start answered after the project changed', async () => {
    const late = deferred<unknown>();
    fake.on('validation_last_findings', () => late.promise);
    show('prj_1');
    await settle();
    const answer = deferred<string>();
    fake.on('validation_start', () => answer.promise);
    act(() => state.start());
    fake.on('validation_last_findings', () => null);
    show('prj_2');
    await settle();
    late.resolve(stored([finding('x.rule', 'error')]));
    answer.resolve('job_1');
    await settle();
    await emit({ type: 'completed', jobId: 'job_1', findings: [finding('y.rule', 'error')], ranAt: kRanAt });
    expect(state).toMatchObject({ findings: null, ranAt: null, running: false, loaded: true });
    // A start for the new project is not blocked by the old one.
    fake.on('validation_start', () => 'job_2');
    act(() => state.start());
    await settle();
    expect(fake.callsOf('validation_start')).toHaveLength(2);
  });
});

describe('the validation dialog', () => {
  it('starts a scan on opening when none is stored, and follows its progress', async () => {
    await openDialog();
    expect(fake.callsOf('validation_start')).toHaveLength(1);
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(dialog()!.textContent).toContain('Starting scan…');
    expect(dialog()!.textContent).toContain('The rest of Kestrova keeps working while this runs.');
    await emit({ type: 'progress', jobId: 'job_1', phase: 'hashing', processedImages: 1500, totalImages: 20000 });
    expect(dialog()!.textContent).toContain('Reading images · 1,500 of 20,000');
    expect(dialog()!.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Scan progress');
    await emit({ type: 'progress', jobId: 'job_1', phase: 'masks', processedImages: 2, totalImages: 1000 });
    expect(dialog()!.textContent).toContain('Checking masks · 2 of 1,000');
    await emit({ type: 'completed', jobId: 'job_1', findings: [], ranAt: new Date().toISOString() });
    expect(dialog()!.textContent).toContain('Last scanned just now');
    expect(dialog()!.textContent).toContain('No issues found.');
    expect(dialog()!.querySelector('[data-testid="validation-progress"]')).toBeNull();
  });

  it('opens on stored findings without scanning', async () => {
    fake.on('validation_last_findings', () => stored([finding('file.missing_image', 'error')]));
    await openDialog();
    expect(fake.callsOf('validation_start')).toHaveLength(0);
    expect(badges().map((b) => [b.textContent, b.classList.contains('kvo-badge-filled')])).toEqual([
      ['1 error', true],
      ['0 warnings', false],
      ['0 infos', false],
    ]);
    expect(badges()[0]!.classList.contains('kvo-tone-danger')).toBe(true);
    expect(badges()[1]!.classList.contains('kvo-badge-outline')).toBe(true);
  });

  it('waits for the stored findings when opened before they answered', async () => {
    const answer = deferred<unknown>();
    fake.on('validation_last_findings', () => answer.promise);
    await openDialog();
    expect(fake.callsOf('validation_start')).toHaveLength(0);
    answer.resolve(stored([]));
    await settle();
    expect(fake.callsOf('validation_start')).toHaveLength(0);
    expect(dialog()!.textContent).toContain('No issues found.');
  });

  it('sends nothing for "Cancel scan" before the start answered', async () => {
    fake.on('validation_start', () => new Promise(() => {}));
    await openDialog();
    await click(button('Cancel scan'));
    expect(fake.callsOf('validation_cancel')).toEqual([]);
    expect(button('Cancel scan')).toBeDefined();
  });

  it('keeps the earlier result on screen when a scan is cancelled, without an error', async () => {
    fake.on('validation_last_findings', () => stored([finding('file.missing_image', 'error')]));
    await openDialog();
    await click(button('Rescan'));
    expect(button('Rescan')!.disabled).toBe(true);
    expect(dialog()!.textContent).not.toContain('Last scanned');
    await emit({ type: 'cancelled', jobId: 'job_1' });
    expect(dialog()!.querySelector('[role="alert"]')).toBeNull();
    expect(badges()[0]!.textContent).toBe('1 error');
    expect(dialog()!.textContent).toContain('Last scanned');
  });

  it('lists 25 of a capped rule, counts its summary and names only the listed images', async () => {
    const rule = 'leakage.duplicate_across_splits';
    const listed = Array.from({ length: 5000 }, (_, i) => finding(rule, 'error', { imageId: imageId(i % 300), message: `finding ${i}` }));
    fake.on('validation_last_findings', () => stored([...listed, summary(rule, 'error', 1200), finding('custom.rule', 'info')]));
    await openDialog();
    expect(badges()[0]!.textContent).toBe('6,200 errors');
    const group = groupOf(rule);
    expect(group.classList.contains('validation-group-error')).toBe(true);
    const toggle = group.querySelector<HTMLButtonElement>('.kvd-group-toggle')!;
    expect(toggle.textContent).toBe('▸Same image in two splits6,200leakage.duplicate_across_splits');
    expect(group.querySelectorAll('[data-testid="validation-finding"]')).toHaveLength(0);
    await click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(groupOf(rule).querySelectorAll('[data-testid="validation-finding"]')).toHaveLength(25);
    expect(groupOf(rule).textContent).toContain('Only the findings listed here are included.');
    expect(groupOf(rule).querySelector('select')!.getAttribute('aria-label')).toBe('Tag images with Same image in two splits');
    expect(button('Show 4,976 more')).toBeDefined();
    await click(button('Review these 300 images'));
    expect(shell.openScope).toHaveBeenCalledWith({ findingRule: rule });
    expect(onClose).toHaveBeenCalled();
    // A rule missing from the title table shows its id.
    expect(groupOf('custom.rule').querySelector('.kvd-group-title')!.textContent).toBe('custom.rule');
  });

  it('shows the rest of a group when asked, and only the listed note when some are unlisted', async () => {
    const rule = 'geometry.tiny_box';
    fake.on('validation_last_findings', () => stored(Array.from({ length: 26 }, (_, i) => finding(rule, 'info', { message: `tiny ${i}` }))));
    await openDialog();
    await click(groupOf(rule).querySelector<HTMLButtonElement>('.kvd-group-toggle')!);
    const shown = () => [...groupOf(rule).querySelectorAll('.kvd-message')].map((m) => m.textContent);
    expect(shown()).toHaveLength(25);
    expect(shown()[24]).toBe('tiny 24');
    // No image is named: no action row, so neither review, tags nor the note.
    expect(groupOf(rule).querySelector('select')).toBeNull();
    await click(button('Show 1 more'));
    expect(shown()).toHaveLength(26);
    expect(button('Show 1 more')).toBeUndefined();
  });

  it('opens a finding’s image with its annotations and applies a fix', async () => {
    const fix = { kind: 'regenerateBoxFromPolygon', annotationId: 'ann_1' };
    const withFix = finding('geometry.invalid_polygon', 'error', {
      imageId: imageId(1),
      annotationId: 'ann_1',
      relatedAnnotationIds: ['ann_2'],
      message: '<b>class "cat"</b> at images/a&b.jpg',
      safeFix: fix,
    });
    const withoutAnnotation = finding('quality.empty_image', 'info', { imageId: imageId(2), relatedAnnotationIds: ['ann_9'] });
    fake.on('validation_last_findings', () => stored([withFix, withoutAnnotation]));
    const applied = deferred<unknown>();
    fake.on('validation_apply_fix', () => applied.promise);
    await openDialog();
    await click(groupOf('geometry.invalid_polygon').querySelector<HTMLButtonElement>('.kvd-group-toggle')!);
    await click(groupOf('quality.empty_image').querySelector<HTMLButtonElement>('.kvd-group-toggle')!);
    const message = groupOf('geometry.invalid_polygon').querySelector('.kvd-message')!;
    expect(message.textContent).toBe('<b>class "cat"</b> at images/a&b.jpg');
    expect(message.querySelector('b')).toBeNull();
    expect(groupOf('geometry.invalid_polygon').textContent).toContain('Review this image');
    await click(button('Apply fix'));
    expect(button('Applying…')!.disabled).toBe(true);
    applied.resolve({});
    await settle();
    expect(dialog()!.querySelector('[data-rule-id="geometry.invalid_polygon"]')).toBeNull();
    await click(button('View image'));
    expect(shell.openImage).toHaveBeenCalledWith(imageId(2), null, []);
  });

  it('tags the images of a rule and says what changed', async () => {
    const rule = 'leakage.duplicate_across_splits';
    fake.on('validation_last_findings', () =>
      stored([finding(rule, 'error', { imageId: imageId(1) }), finding(rule, 'error', { imageId: imageId(2) }), finding(rule, 'error', { imageId: imageId(1) })]),
    );
    const answer = deferred<unknown>();
    fake.on('images_bulk_update', () => answer.promise);
    await openDialog();
    await click(groupOf(rule).querySelector<HTMLButtonElement>('.kvd-group-toggle')!);
    const select = groupOf(rule).querySelector('select')!;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Tag these images…',
      'Blurry',
      'Missing annotation',
      'Wrong class',
      'Bad polygon',
      'Duplicate',
      'Class ambiguity',
    ]);
    act(() => {
      select.value = 'duplicate';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(fake.callsOf('images_bulk_update').map((c) => c.args)).toEqual([
      { request: { imageIds: [imageId(1), imageId(2)], addTags: [{ kind: 'duplicate' }] } },
    ]);
    expect(groupOf(rule).querySelector('select')!.disabled).toBe(true);
    expect(groupOf(rule).querySelector('select')!.value).toBe('');
    answer.resolve({ before: [{}], unchanged: 0, skipped: 1 });
    await settle();
    expect(statusLine()).toBe('Changed 1 image. Left 1 alone (in conflict or removed).');
    expect(shell.raise).toHaveBeenCalledWith('data');
    expect(groupOf(rule).querySelector('select')!.disabled).toBe(false);
  });

  it('writes reports and shows what happened', async () => {
    fake.on('validation_last_findings', () => stored([]));
    const answer = deferred<unknown>();
    fake.on('reports_generate', () => answer.promise);
    await openDialog();
    await click(button('CSV'));
    expect(fake.callsOf('reports_generate').map((c) => c.args)).toEqual([{ format: 'csv' }]);
    expect(statusLine()).toBe('Generating CSV report…');
    answer.resolve('/data/set/.kestrova/reports/report.csv');
    await settle();
    expect(statusLine()).toBe('Wrote /data/set/.kestrova/reports/report.csv');
    fake.on('reports_generate', () => {
      throw { code: 'reports.write_failed', message: 'could not write report.html', correlationId: 'c' };
    });
    await click(button('HTML'));
    expect(statusLine()).toBe('could not write report.html');
  });

  it('closes from the close button and Escape, and starts afresh at each opening', async () => {
    const rule = 'file.missing_image';
    fake.on('validation_last_findings', () => stored([finding(rule, 'error', { imageId: imageId(1) })]));
    await openDialog();
    expect(document.activeElement).toBe(dialog()!.querySelector('[aria-label="Close"]'));
    await click(groupOf(rule).querySelector<HTMLButtonElement>('.kvd-group-toggle')!);
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
    show('prj_1');
    show('prj_1', <ValidationDialog onClose={onClose} />);
    await settle();
    expect(groupOf(rule).querySelector('.kvd-group-toggle')!.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('findings outside the dialog', () => {
  it('shows an image’s findings in the review tab, and nothing for an image never named', async () => {
    fake.on('validation_last_findings', () =>
      stored([
        finding('leakage.duplicate_across_splits', 'error', { imageId: imageId(1), message: 'also in val as <i>b.jpg</i>' }),
        finding('geometry.tiny_box', 'info', { imageId: imageId(1), annotationId: 'ann_1' }),
      ]),
    );
    show('prj_1', <ImageFindings imageId={imageId(1)} />);
    await settle();
    const section = host.querySelector('[data-testid="image-findings"]')!;
    expect(section.querySelector('h3')!.textContent).toBe('Findings (2)');
    const cards = [...section.querySelectorAll('.kvd-image-finding')];
    expect(cards.map((c) => c.querySelector('.kvo-badge')!.textContent)).toEqual(['Same image in two splits', 'Suspiciously tiny annotation']);
    expect(cards[0]!.querySelector('.kvo-badge')!.classList.contains('kvo-tone-danger')).toBe(true);
    expect(cards[0]!.querySelector('p')!.textContent).toBe('also in val as <i>b.jpg</i>');
    show('prj_1', <ImageFindings imageId={imageId(2)} />);
    expect(host.querySelector('[data-testid="image-findings"]')).toBeNull();
  });

  const panel = (scope: Scope) => {
    shell = {
      ...shell,
      state: { scope, datasetPanel: { open: true, pinned: false }, identity: null },
      project: { format: 'yolo_detection', annotationCount: 0 },
      data: { stats: { value: null }, reviewSets: { value: null }, useStatsDemand: () => {} },
      applyScope: vi.fn(),
    } as unknown as ShellApi;
    show('prj_1', <PanelProbe />);
  };
  const dataIssues = () =>
    [...host.querySelectorAll('label')].find((l) => l.querySelector('span')?.textContent === 'Data issues')?.querySelector('select') ?? null;

  it('offers the "Data issues" filter only when findings name images', async () => {
    fake.on('validation_last_findings', () => stored([finding('split.unassigned_images', 'warning')]));
    panel(kEmptyScope);
    await settle();
    expect(dataIssues()).toBeNull();
  });

  it('lists the rules of the "Data issues" filter in group order and applies one', async () => {
    fake.on('validation_last_findings', () =>
      stored([
        finding('geometry.tiny_box', 'info', { imageId: imageId(1) }),
        finding('leakage.duplicate_across_splits', 'error', { imageId: imageId(1) }),
        finding('split.unassigned_images', 'warning'),
      ]),
    );
    panel(kEmptyScope);
    await settle();
    const select = dataIssues()!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['', 'With or without'],
      ['*', 'Any issue'],
      ['leakage.duplicate_across_splits', 'Same image in two splits'],
      ['geometry.tiny_box', 'Suspiciously tiny annotation'],
    ]);
    act(() => {
      select.value = 'leakage.duplicate_across_splits';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(shell.applyScope).toHaveBeenCalledWith({ ...kEmptyScope, findingRule: 'leakage.duplicate_across_splits' });
  });

  it.each([
    ['*', 'Any data issue'],
    ['leakage.duplicate_across_splits', 'Issue: Same image in two splits'],
    ['custom.rule', 'Issue: custom.rule'],
  ])('shows the scope chip of %s', (findingRule, label) => {
    expect(scopeChips({ ...kEmptyScope, findingRule }, null)).toEqual([{ field: 'findingRule', label }]);
  });
});
