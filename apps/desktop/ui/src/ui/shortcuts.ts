// The fixed shortcut reference: what the shortcuts window lists and the key dispatcher does.
export const kShortcutGroups = [
  'Tools',
  'Drawing',
  'Selection',
  'Channels',
  'Navigation',
  'Review status',
  'Panels',
  'Project',
  'Dashboard',
] as const;
export type ShortcutGroup = (typeof kShortcutGroups)[number];

export interface ShortcutEntry {
  id: string;
  /** One key cap per item. */
  keys: string[];
  label: string;
  group: ShortcutGroup;
  condition?: string;
}

type Row = [id: string, keys: string, label: string, condition?: string];

const kGroupOfPrefix: Record<string, ShortcutGroup> = {
  tool: 'Tools',
  draw: 'Drawing',
  select: 'Selection',
  selection: 'Selection',
  channel: 'Channels',
  nav: 'Navigation',
  review: 'Review status',
  panel: 'Panels',
  project: 'Project',
  dashboard: 'Dashboard',
};

const kRows: Row[] = [
  ['tool.select', 'V', 'Select/edit tool'],
  ['tool.pan', 'H', 'Persistent pan tool', 'Hold Space to pan temporarily'],
  ['tool.box', 'R', 'Axis-aligned box'],
  ['tool.obb', 'O', 'Oriented bounding box'],
  ['tool.polygon', 'P', 'Polygon tool'],
  ['tool.brush', 'B', 'Brush add'],
  ['tool.keypoints', 'K', 'Keypoint tool'],
  ['tool.smart', 'S', 'Smart select', 'Disabled until a model is installed'],
  ['draw.confirm', 'Enter', 'Keep the annotation you just made', 'Every tool'],
  ['draw.discard', 'Esc', 'Discard it; with nothing in progress, clear the selection'],
  ['draw.brushErase', 'E', 'Toggle brush eraser', 'Brush tool only — otherwise E marks the image Approved'],
  ['draw.brushSmaller', '[', 'Smaller brush'],
  ['draw.brushLarger', ']', 'Larger brush'],
  ['draw.brushWheel', 'Wheel', 'Resize brush', 'Brush tool only'],
  ['draw.smartCycle', 'Tab|Shift+Tab', 'Next/previous candidate shape', 'Smart select only — Tab moves focus everywhere else'],
  ['draw.smartCommit', 'Enter', 'Turn the smart-select preview into an annotation', 'Smart select only'],
  ['draw.toMask', 'M', 'Convert selection to mask'],
  ['draw.toBox', 'Shift+B', 'Convert mask to box'],
  ['draw.toPolygon', 'Shift+P', 'Convert mask to polygon'],
  ['select.all', 'Ctrl/Cmd+A', 'Select all'],
  ['select.class', '1|–|9', 'Select visible class 1–9', 'Picks from the filtered list while the new-shape popover is open'],
  ['select.delete', 'Delete|Backspace', 'Delete selection'],
  ['select.undo', 'Ctrl/Cmd+Z', 'Undo'],
  ['select.redo', 'Ctrl/Cmd+Shift+Z', 'Redo'],
  ['selection.queue', 'Ctrl/Cmd+A', 'Select every image in the queue', 'With the filmstrip focused'],
  ['channel.toggle', 'C', 'Toggle the Channels panel'],
  ['channel.prev', ',', 'Previous band', 'Single mode — works with the panel closed'],
  ['channel.next', '.', 'Next band', 'Single mode — works with the panel closed'],
  ['channel.mode', 'Shift+C', 'Cycle mode: Single → Composite → All channels', 'Composite is skipped on images with fewer than 3 channels'],
  ['nav.fit', '0', 'Fit image'],
  ['nav.zoomIn', '+', 'Zoom in'],
  ['nav.zoomOut', '-', 'Zoom out'],
  ['nav.prevImage', 'A|←', 'Previous image'],
  ['nav.nextImage', 'D|→', 'Next image'],
  ['nav.firstImage', 'Home', 'First image'],
  ['nav.lastImage', 'End', 'Last image'],
  ['nav.pan', 'Space', 'Temporary pan'],
  ['nav.panDrag', 'Middle-drag', 'Pan without leaving the current tool'],
  ['review.unreviewed', 'Q', 'Mark Unreviewed'],
  ['review.inReview', 'W', 'Mark In Review'],
  ['review.approved', 'E', 'Mark Approved', 'Except with the brush tool active, where E toggles the eraser'],
  ['review.needsChanges', 'Shift+E', 'Mark Needs Changes'],
  ['panel.filmstrip', 'F', 'Toggle filmstrip'],
  ['panel.issues', 'I', 'Toggle issue panel'],
  ['panel.shortcuts', 'Ctrl/Cmd+K', 'Show this shortcut reference'],
  ['project.commit', 'Ctrl/Cmd+S', 'Commit current workspace state'],
  ['project.export', 'Ctrl/Cmd+Shift+E', 'Open export flow'],
  ['project.validate', 'Ctrl/Cmd+Shift+V', 'Open validation/reports dialog'],
  ['dashboard.next', 'Ctrl/Cmd+Enter', 'Do the suggested next step'],
  ['dashboard.partition', '1|2|3|4', 'Open a dataset partition (train, validation, test, unassigned)', 'On the dashboard. In the editor, 1–9 pick a class'],
];

export const kShortcuts: ShortcutEntry[] = kRows.map(([id, keys, label, condition]) => {
  const entry: ShortcutEntry = { id, keys: keys.split('|'), label, group: kGroupOfPrefix[id.split('.')[0]!]! };
  if (condition) entry.condition = condition;
  return entry;
});

/** The entries whose label, group, condition and keys hold the query, grouped in display order. */
export function searchShortcuts(query: string): [ShortcutGroup, ShortcutEntry[]][] {
  const needle = query.trim().toLowerCase();
  const kept = kShortcuts.filter((entry) =>
    [entry.label, entry.group, entry.condition ?? '', entry.keys.join(' ')].join(' ').toLowerCase().includes(needle),
  );
  return kShortcutGroups
    .map((group): [ShortcutGroup, ShortcutEntry[]] => [group, kept.filter((entry) => entry.group === group)])
    .filter(([, entries]) => entries.length > 0);
}

export type HintCombo = 'mod+Enter' | 'mod+Z' | 'mod+Shift+Z' | 'mod+S';

const kMacHints: Record<HintCombo, string> = { 'mod+Enter': '⌘↵', 'mod+Z': '⌘Z', 'mod+Shift+Z': '⇧⌘Z', 'mod+S': '⌘S' };
const kOtherHints: Record<HintCombo, string> = {
  'mod+Enter': 'Ctrl+↵',
  'mod+Z': 'Ctrl+Z',
  'mod+Shift+Z': 'Ctrl+Shift+Z',
  'mod+S': 'Ctrl+S',
};

export function isMacPlatform(platformText: string = `${navigator.platform} ${navigator.userAgent}`): boolean {
  return /mac|iphone|ipad|ipod/i.test(platformText);
}

export function shortcutHint(combo: HintCombo, mac: boolean = isMacPlatform()): string {
  return (mac ? kMacHints : kOtherHints)[combo];
}
