import { describe, expect, it } from 'vitest';
import { detectedFormatId, formatKinds, formatLabel, formatRow, kFormats } from './formats';

describe('the format catalogue', () => {
  it('finds an id exactly, and a detected format as its id', () => {
    for (const f of kFormats) {
      expect(formatRow(f.id)).toBe(f);
      expect(detectedFormatId(f.detected)).toBe(f.id);
      expect(detectedFormatId(f.id)).toBe(f.id);
    }
    for (const text of ['', 'YOLO_detection', 'yolo-detection', 'yoloDetection', 'voc_xml'])
      expect(formatRow(text)).toBeUndefined();
    expect(detectedFormatId('vocXml')).toBe('vocXml');
  });

  it('labels known formats and shows others unchanged', () => {
    expect(formatLabel('coco_polygon')).toBe('COCO polygon segmentation');
    expect(formatLabel('yolo_obb')).toBe('YOLO OBB');
    expect(formatLabel('voc_xml')).toBe('voc_xml');
  });

  it('lets the polygon formats hold masks as well, and every other format its one kind', () => {
    expect(kFormats.map((f) => [f.id, formatKinds(f.capability)])).toEqual([
      ['yolo_detection', ['box']],
      ['yolo_segmentation', ['polygon', 'mask']],
      ['yolo_obb', ['orientedBox']],
      ['yolo_pose', ['keypoints']],
      ['coco_detection', ['box']],
      ['coco_polygon', ['polygon', 'mask']],
    ]);
  });
});
