/** The word as the count says: "image" for 1, "images" otherwise. */
export function plural(count: number, one: string, many = `${one}s`): string {
  return count === 1 ? one : many;
}

/** "1 image", "1,200 images": the count in the user's number form and the word as the count says. */
export function counted(count: number, one: string, many = `${one}s`): string {
  return `${count.toLocaleString()} ${plural(count, one, many)}`;
}

/** "1 of 1 class", "2 of 80 classes": the word goes with the whole. */
export function countedOf(part: number, whole: number, one: string, many = `${one}s`): string {
  return `${part.toLocaleString()} of ${counted(whole, one, many)}`;
}
