// The shared building blocks of every screen.
export { Badge, Chip, ColorSwatch, formatCount, Kbd, Select, TextInput } from './Badge';
export { Button, IconButton, Spinner } from './Button';
export type { ButtonProps, ButtonVariant, IconButtonProps } from './Button';
export { Icon, kIconNames } from './icons';
export type { IconName } from './icons';
export { InfoTip } from './InfoTip';
export { OverflowMenu } from './OverflowMenu';
export type { OverflowItem } from './OverflowMenu';
export { ProductMark } from './ProductMark';
export { progressPercent, ProgressBar, StackedProgress } from './Progress';
export type { Segment } from './Progress';
export { ReviewStatusBadge } from './ReviewStatusBadge';
export { SegmentedControl } from './SegmentedControl';
export type { SegmentOption } from './SegmentedControl';
export { Tooltip } from './Tooltip';
export { cx, kTones, toneClass } from './tone';
export type { Tone } from './tone';
export { kWorkflowStatusLabels, kWorkflowStatusShortcuts, kWorkflowStatusTones, knownStatus } from './workflow-status';
