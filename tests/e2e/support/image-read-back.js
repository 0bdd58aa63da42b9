// What a page sees of a thumbnail URL and an image URL: their natural sizes, and a pixel of the
// image read back from a canvas after loading it with cross-origin "anonymous" (or the error).
// Plain script text: the end-to-end tests and the native live test put it into the page.
async function readBack(thumbnailUrl, viewUrl) {
  const load = (url, cors) =>
    new Promise((resolve) => {
      const img = new Image();
      if (cors) img.crossOrigin = 'anonymous';
      img.onload = () => resolve(img);
      img.onerror = () => resolve(null);
      img.src = url;
    });
  const thumb = await load(thumbnailUrl, false);
  const full = await load(viewUrl, true);
  const out = { thumbnail: thumb && [thumb.naturalWidth, thumb.naturalHeight], view: full && [full.naturalWidth, full.naturalHeight] };
  if (full) {
    const canvas = document.createElement('canvas');
    canvas.width = full.naturalWidth;
    canvas.height = full.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(full, 0, 0);
    try {
      out.pixel = [...context.getImageData(1, 1, 1, 1).data];
    } catch (e) {
      out.readBack = String(e);
    }
  }
  return out;
}
