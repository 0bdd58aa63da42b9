import { describe, expect, it } from 'vitest';
import { deriveFindings, findingKey, findingWeight } from '../../state/validation';
import {
  progressText,
  severityBadgeText,
  taggedText,
} from './model';
import { ruleTitle } from '../../ui/rule-titles';
import { finding, imageId, summary } from './fixtures';

describe('finding weights', () => {
  it.each([
    ['7', { suppressed: 7 }, 7],
    ['0', { suppressed: 0 }, 0],
    ['a fraction', { suppressed: 2.5 }, 1],
    ['a negative number', { suppressed: -3 }, 1],
    ['a text', { suppressed: '7' }, 1],
    ['null evidence', null, 1],
    ['no evidence key', undefined, 1],
    ['an array', [7], 1],
    ['other evidence', { width: 3 }, 1],
  ])('"suppressed" as %s', (_name, evidence, weight) => {
    const f = finding('geometry.tiny_box', 'info');
    if (evidence === undefined) delete f.evidence;
    else f.evidence = evidence;
    expect(findingWeight(f)).toBe(weight);
  });

  it('never makes a count negative', () => {
    const view = deriveFindings([finding('geometry.tiny_box', 'info'), summary('geometry.tiny_box', 'info', -3)]);
    expect(view.counts.info).toBe(2);
    expect(view.groups[0]!.total).toBe(2);
  });
});

describe('counts and groups', () => {
  it('weighs a capped rule by its summary and names only the listed images', () => {
    const listed = Array.from({ length: 5000 }, (_, i) => finding('leakage.duplicate_across_splits', 'error', { imageId: imageId(i % 40) }));
    const view = deriveFindings([...listed, summary('leakage.duplicate_across_splits', 'error', 1200)]);
    expect(view.counts).toEqual({ error: 6200, warning: 0, info: 0 });
    expect(view.groups).toHaveLength(1);
    expect(view.groups[0]!.total).toBe(6200);
    expect(view.groups[0]!.findings).toHaveLength(5001);
    expect(view.groups[0]!.imageIds).toHaveLength(40);
  });

  it('orders groups by severity, then total, then first appearance', () => {
    const list = [
      finding('quality.rare_class', 'info'),
      finding('geometry.out_of_bounds', 'warning'),
      finding('geometry.self_intersecting_polygon', 'warning'),
      finding('geometry.self_intersecting_polygon', 'warning'),
      finding('schema.empty_class_name', 'warning'),
      finding('file.missing_image', 'error'),
      summary('geometry.tiny_box', 'info', 5),
    ];
    expect(deriveFindings(list).groups.map((g) => [g.ruleId, g.total])).toEqual([
      ['file.missing_image', 1],
      ['geometry.self_intersecting_polygon', 2],
      ['geometry.out_of_bounds', 1],
      ['schema.empty_class_name', 1],
      ['geometry.tiny_box', 5],
      ['quality.rare_class', 1],
    ]);
  });

  it('takes a group’s severity from its first finding', () => {
    const view = deriveFindings([finding('x.rule', 'warning'), finding('x.rule', 'error')]);
    expect(view.groups[0]!.severity).toBe('warning');
    expect(view.counts).toEqual({ error: 1, warning: 1, info: 0 });
  });

  it('lists each image’s findings in list order, and nothing for an image never named', () => {
    const a = finding('leakage.duplicate_across_splits', 'error', { imageId: imageId(1) });
    const b = finding('geometry.tiny_box', 'info', { imageId: imageId(1), annotationId: 'ann_1' });
    const view = deriveFindings([a, finding('quality.unused_class', 'info'), b, finding('geometry.tiny_box', 'info', { imageId: imageId(2) })]);
    expect(view.byImage.get(imageId(1))).toEqual([a, b]);
    expect(view.byImage.get(imageId(3))).toBeUndefined();
  });

  it('offers as data issues only the rules that name images, in group order over those findings', () => {
    const list = [
      finding('split.unassigned_images', 'warning'),
      summary('geometry.tiny_box', 'info', 900),
      finding('geometry.tiny_box', 'info', { imageId: imageId(1) }),
      finding('quality.empty_image', 'info', { imageId: imageId(1) }),
      finding('quality.empty_image', 'info', { imageId: imageId(2) }),
      finding('geometry.out_of_bounds', 'warning', { imageId: imageId(3) }),
    ];
    expect(deriveFindings(list).issueRules).toEqual(['geometry.out_of_bounds', 'quality.empty_image', 'geometry.tiny_box']);
    expect(deriveFindings([finding('split.unassigned_images', 'warning')]).issueRules).toEqual([]);
    expect(deriveFindings([]).issueRules).toEqual([]);
  });

  it('keys a finding by rule, image, annotation, related annotations and message', () => {
    const f = finding('suspicion.overlap', 'warning', { imageId: 'img_1', annotationId: 'ann_1', relatedAnnotationIds: ['ann_2', 'ann_3'], message: 'a: b' });
    expect(findingKey(f)).toBe('suspicion.overlap:img_1:ann_1:ann_2+ann_3:a: b');
    expect(findingKey(finding('split.unassigned_images', 'warning', { message: 'm' }))).toBe('split.unassigned_images::::m');
  });
});

describe('texts', () => {
  it.each([
    [1, 'error', '1 error'],
    [0, 'error', '0 errors'],
    [2, 'warning', '2 warnings'],
    [12, 'info', '12 infos'],
    [6200, 'error', '6,200 errors'],
  ] as const)('%i %s reads "%s"', (count, severity, text) => {
    expect(severityBadgeText(count, severity)).toBe(text);
  });

  it.each([
    [null, 'Starting scan…'],
    [{ phase: 'hashing', processedImages: 1234, totalImages: 100000 }, 'Reading images · 1,234 of 100,000'],
    [{ phase: 'masks', processedImages: 0, totalImages: 2500 }, 'Checking masks · 0 of 2,500'],
    [{ phase: 'rules', processedImages: 8, totalImages: 8 }, 'Running checks…'],
    [{ phase: 'something new', processedImages: 3, totalImages: 4 }, 'Reading images · 3 of 4'],
  ])('progress %j', (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });

  it.each([
    [{ before: [{}, {}], unchanged: 0, skipped: 0 }, 'Changed 2 images.'],
    [{ before: [{}], unchanged: 0, skipped: 0 }, 'Changed 1 image.'],
    [{ before: [{}, {}, {}], unchanged: 0, skipped: 2 }, 'Changed 3 images. Left 2 alone (in conflict or removed).'],
    [{ before: [], unchanged: 4, skipped: 0 }, 'Changed 0 images.'],
    [{ before: [], unchanged: 0, skipped: 1 }, 'Changed 0 images. Left 1 alone (in conflict or removed).'],
  ])('tagging answer %#', (outcome, text) => {
    expect(taggedText(outcome as never)).toBe(text);
  });

  it('titles a rule from the table and shows an unknown id as itself', () => {
    expect(ruleTitle('leakage.duplicate_across_splits')).toBe('Same image in two splits');
    expect(ruleTitle('file.missing_image')).toBe('Missing image file');
    expect(ruleTitle('custom.not_a_rule')).toBe('custom.not_a_rule');
  });
});
