// The image browser's remembered scroll positions, forgotten whenever the open project changes.
export const imageBrowserScroll = new Map<string, number>();
