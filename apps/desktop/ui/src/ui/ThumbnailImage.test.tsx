import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport, flush } from '../bridge/fake-transport';
import { kThumbnailTtlMs } from '../bridge/images';
import { requestCache } from '../bridge/request-cache';
import { ThumbnailImage } from './ThumbnailImage';

const answer = (imageId: string, token: string) => ({
  imageId,
  asset: { resourceId: `prj:${imageId}:thumbnail:1`, url: `kestrova-asset://localhost/${token}`, mimeType: 'image/jpeg', width: 256, height: 192, revision: 1, pyramidLevel: 0 },
});

let fake: FakeTransport;
let host: HTMLElement;
let tokens: number;

function mount(node: preact.ComponentChild) {
  act(() => render(node, host));
}
const settle = () => act(flush);
const placeholder = () => host.querySelector<HTMLElement>('[role="img"]');
const images = () => [...host.querySelectorAll<HTMLImageElement>('img.thumbnail')];
const shownImage = () => images()[0]!;

beforeEach(() => {
  requestCache.invalidate('');
  tokens = 0;
  fake = new FakeTransport().on('images_get_thumbnail', (args) => answer(String(args.imageId), `T${++tokens}`)).install();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => render(null, host));
  host.remove();
  vi.useRealTimers();
});

describe('ThumbnailImage', () => {
  it('shows the loading placeholder until the answer, and shares one call between cells', async () => {
    const gate = deferred<unknown>();
    fake.on('images_get_thumbnail', (args) => gate.promise.then(() => answer(String(args.imageId), 'A')));
    mount(
      <>
        <ThumbnailImage imageId="img_1" />
        <ThumbnailImage imageId="img_1" />
      </>,
    );
    await settle();
    const loading = [...host.querySelectorAll('[role="img"]')];
    expect(loading).toHaveLength(2);
    for (const el of loading) {
      expect(el.getAttribute('aria-label')).toBe('Loading thumbnail');
      expect(el.className).toBe('thumbnail thumbnail-placeholder');
    }
    expect(fake.callsOf('images_get_thumbnail')).toEqual([{ cmd: 'images_get_thumbnail', args: { imageId: 'img_1' } }]);
    gate.resolve(null);
    await settle();
    const shown = images();
    expect(shown.map((img) => img.getAttribute('src'))).toEqual(['kestrova-asset://localhost/A', 'kestrova-asset://localhost/A']);
    expect(shown[0]!.getAttribute('alt')).toBe('');
    expect(shown[0]!.getAttribute('loading')).toBe('lazy');
    expect(shown[0]!.getAttribute('decoding')).toBe('async');
    expect(placeholder()).toBeNull();
  });

  it('serves a remount from memory for five minutes, then asks again', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-15T10:00:00Z'));
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    mount(null);
    vi.setSystemTime(Date.now() + kThumbnailTtlMs - 1);
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    expect(shownImage().getAttribute('src')).toBe('kestrova-asset://localhost/T1');
    expect(fake.callsOf('images_get_thumbnail')).toHaveLength(1);
    mount(null);
    vi.setSystemTime(Date.now() + 2);
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    expect(fake.callsOf('images_get_thumbnail')).toHaveLength(2);
    expect(shownImage().getAttribute('src')).toBe('kestrova-asset://localhost/T2');
  });

  it('a failure shows the striped placeholder, and a remount asks again', async () => {
    fake.on('images_get_thumbnail', () => {
      throw { code: 'images.read_failed', message: 'No such file or directory (os error 2)', correlationId: 'X' };
    });
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    const el = placeholder()!;
    expect(el.getAttribute('aria-label')).toBe('Thumbnail unavailable');
    expect(el.className).toBe('thumbnail thumbnail-placeholder thumbnail-error');
    expect(el.textContent).toBe('');
    mount(null);
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    expect(fake.callsOf('images_get_thumbnail')).toHaveLength(2);
  });

  it('never shows the first image after switching before its answer', async () => {
    const first = deferred<unknown>();
    fake.on('images_get_thumbnail', (args) =>
      args.imageId === 'img_1' ? first.promise.then(() => answer('img_1', 'OLD')) : answer('img_2', 'NEW'),
    );
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    mount(<ThumbnailImage imageId="img_2" />);
    await settle();
    expect(shownImage().getAttribute('src')).toBe('kestrova-asset://localhost/NEW');
    first.resolve(null);
    await settle();
    expect(images().map((img) => img.getAttribute('src'))).toEqual(['kestrova-asset://localhost/NEW']);
  });

  it('a URL the native side stopped serving is asked for once more, then given up', async () => {
    mount(<ThumbnailImage imageId="img_1" />);
    await settle();
    act(() => {
      shownImage().dispatchEvent(new Event('error'));
    });
    await settle();
    expect(fake.callsOf('images_get_thumbnail')).toHaveLength(2);
    expect(shownImage().getAttribute('src')).toBe('kestrova-asset://localhost/T2');
    act(() => {
      shownImage().dispatchEvent(new Event('error'));
    });
    await settle();
    expect(fake.callsOf('images_get_thumbnail')).toHaveLength(2);
    expect(images()).toHaveLength(0);
    expect(placeholder()!.getAttribute('aria-label')).toBe('Thumbnail unavailable');
  });
});
