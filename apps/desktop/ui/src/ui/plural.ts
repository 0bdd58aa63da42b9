/** "1 image", "1,200 images": the count in the user's number form and the word as the count says. */
export function counted(count: number, one: string, many = `${one}s`): string {
  return `${count.toLocaleString()} ${count === 1 ? one : many}`;
}
