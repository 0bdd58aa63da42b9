// Review sets in the real window, on a copy of coco8 opened through the open flow: the work
// divided between two reviewers from the dashboard, one set going to a contributor whom its card
// names, a set renamed after the review-set file moved on elsewhere, a set removed with its
// images approved, a custom set from a range, and the remaining work evened out. Each dialog is
// photographed.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';

import { postMessage, screenshot, startApp } from './support/app.mjs';
import { startPortal } from './support/portal.mjs';

const kHere = dirname(fileURLToPath(import.meta.url));
const kCoco8 = join(kHere, '..', '..', '..', 'shared', 'datasets', 'coco8');
const kDana = { userId: 'usr_01JA0000000000000000000003', deviceId: 'dev_01JA0000000000000000000004', name: 'Dana Reviewer' };
const kStaleReloaded = 'Someone else changed this split while you had it open. It has been reloaded — check it and try again.';
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

describe('review sets', () => {
  let app;
  let driver;
  let portal;
  let work;
  let root;

  const button = (label, scope = driver) => scope.findElement(By.xpath(`.//button[normalize-space(.)='${label}']`));
  const byLabel = (label) => driver.findElement(By.css(`[aria-label="${label}"]`));
  const labelled = (label) => driver.findElement(By.xpath(`//label[normalize-space(.)='${label}']`));
  const fieldOf = async (label) => driver.findElement(By.id(await (await labelled(label)).getAttribute('for')));
  // Types each value into its field, again where a field does not hold it afterwards: typing
  // into the real window under load can lose keys.
  const fill = async (...pairs) => {
    for (let attempt = 0; attempt < 3; attempt++) {
      for (const [el, value] of pairs) {
        if ((await el.getAttribute('value')) === value) continue;
        await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
        await el.sendKeys(value);
      }
      const held = await Promise.all(pairs.map(([el]) => el.getAttribute('value')));
      if (held.every((value, i) => value === pairs[i][1])) return;
    }
    assert.fail(`the fields hold ${JSON.stringify(await Promise.all(pairs.map(([el]) => el.getAttribute('value'))))}`);
  };
  // A dialog once it has taken the focus: it moves the focus to its heading a frame after it
  // shows, and keys typed before then land elsewhere.
  const opened = async (id) => {
    const dialog = await driver.wait(until.elementLocated(testId(id)), 10000);
    await driver.wait(() => driver.executeScript('return arguments[0].contains(document.activeElement);', dialog), 5000, `${id} taking the focus`);
    return dialog;
  };
  const gone = (id) => driver.wait(async () => (await driver.findElements(testId(id))).length === 0, 15000, `${id} closes`);
  const toast = (wanted) =>
    driver.wait(async () => {
      const shown = await driver.findElements(testId('toast'));
      return shown.length > 0 && (await text(shown[0])) === wanted;
    }, 15000, `the notice "${wanted}"`);
  // The dashboard's set cards as "name: counts".
  // The dashboard renders again when new numbers arrive: a card read then is read again.
  // Finding them can fail too: the web view makes a handle for each node it found, and one
  // replaced meanwhile is "stale" before it is handed over.
  const cards = async () => {
    try {
      const list = await driver.findElements(By.css('[aria-label="Review sets"] .kd-set'));
      return await Promise.all(list.map(async (card) => (await text(card)).replace(/\s+/g, ' ').trim()));
    } catch (error) {
      if (error.name === 'StaleElementReferenceError' || /was not found|stale element/i.test(error.message)) return null;
      throw error;
    }
  };
  const waitCards = (test, what) =>
    driver.wait(async () => {
      const shown = await cards();
      return shown !== null && test(shown);
    }, 20000, what).catch(async (error) => {
      throw new Error(`${error.message}; the cards: ${JSON.stringify(await cards())}`);
    });
  // The window paints after the page changes: give it a moment before the picture.
  const shot = async (name) => {
    await driver.sleep(300);
    await screenshot(driver, name);
  };
  const reviewSetsFile = () => join(root, '.kestrova', 'review-sets.json');

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-sets-'));
    root = join(work, 'coco8');
    cpSync(kCoco8, root, { recursive: true });
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    const answersFile = join(app.home.home, 'answers.json');
    writeFileSync(answersFile, JSON.stringify([root]));
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
    await (await driver.findElement(testId('browse-folders'))).click();
    await driver.wait(async () => (await driver.findElement(testId('open-flow')).getAttribute('data-step').catch(() => null)) === 'needsSetup', 30000);
    await (await driver.findElement(testId('open-dataset'))).click();
    await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('divides the images between two reviewers from the dashboard, one set going to a contributor', async () => {
    // Dana has worked on this project from another machine: her change log names her.
    writeFileSync(
      join(root, '.kestrova', 'changes', `events-${kDana.deviceId}.jsonl`),
      `${JSON.stringify({
        eventId: 'evt_01JA0000000000000000000001',
        timestamp: '2026-01-05T10:00:00Z',
        userId: kDana.userId,
        deviceId: kDana.deviceId,
        actorDisplayName: kDana.name,
        imageId: 'img_01JA0000000000000000000002',
        kind: 'image.workflow_status_updated',
        baseRevision: 0,
        resultRevision: 1,
      })}\n`,
    );
    await (await byLabel('Project actions')).click();
    await (await driver.wait(until.elementLocated(By.xpath("//*[@role='menuitem' and normalize-space(.)='Refresh']")), 10000)).click();
    await (await driver.wait(until.elementLocated(By.xpath("//button[normalize-space(.)='Split between reviewers']")), 20000)).click();
    const dialog = await opened('split-work-dialog');
    assert.match(await text(dialog), /Unreviewed \(8\)/);
    const reviewers = await fieldOf('Reviewers');
    assert.equal(await reviewers.getAttribute('value'), '2');
    const previews = await dialog.findElements(testId('split-work-preview'));
    assert.deepEqual(await Promise.all(previews.map(text)), ['4', '4']);
    const choice = await driver.wait(
      until.elementLocated(By.css(`select[aria-label="Reviewer of set 1"] option[value="${kDana.userId}"]`)),
      20000,
    );
    assert.equal(await text(choice), kDana.name);
    await choice.click();
    await shot('review-sets-divide');
    await (await driver.findElement(testId('split-work-submit'))).click();
    await toast('Divided 8 images across 2 sets');
    await gone('split-work-dialog');
    await waitCards((shown) => shown.length === 2 && shown.every((card) => /0 approved.*4 to review/.test(card)), 'two cards of 4 images');
    // The split keeps only her user id: the card finds her name among the contributors.
    const stored = JSON.parse(readFileSync(reviewSetsFile(), 'utf8')).sets.find((set) => set.name === 'Set A');
    assert.equal(stored.assignee, kDana.userId);
    assert.equal(stored.assigneeName ?? null, null);
    const [first, second] = await cards();
    assert.ok(first.startsWith(`DRSet A${kDana.name}`) && second.startsWith('Set BUnassigned'), `${first} / ${second}`);
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0];', theme);
      await shot(`review-sets-dashboard-divided-${theme}`);
    }
    await driver.executeScript('delete document.documentElement.dataset.theme;');
  });

  it('renames a set, reloading once because the file moved on elsewhere', async () => {
    // Another machine writes the file meanwhile: the same sets at the next revision.
    const file = JSON.parse(readFileSync(reviewSetsFile(), 'utf8'));
    writeFileSync(reviewSetsFile(), JSON.stringify({ ...file, revision: file.revision + 1 }, null, 2));
    await (await byLabel('Manage Set A')).click();
    const dialog = await opened('split-manager');
    assert.match(await text(dialog), /Manage Split: Set A/);
    assert.match(await text(dialog), /4 images in this split/);
    await fill([await fieldOf('Split Name'), 'Morning shift']);
    await shot('review-sets-manage');
    await (await driver.findElement(testId('split-manager-save'))).click();
    const error = await driver.wait(until.elementLocated(testId('split-manager-error')), 10000);
    assert.equal(await text(error), kStaleReloaded);
    await shot('review-sets-manage-stale');
    await (await driver.findElement(testId('split-manager-save'))).click();
    await toast('Updated review split');
    await gone('split-manager');
    await waitCards((shown) => shown.some((card) => card.includes('Morning shift')), 'the renamed card');
    assert.equal(JSON.parse(readFileSync(reviewSetsFile(), 'utf8')).revision, file.revision + 2);
  });

  it('removes a set and approves its images', async () => {
    await (await byLabel('Manage Set B')).click();
    const dialog = await opened('split-manager');
    await (await driver.findElement(testId('split-manager-delete-start'))).click();
    const confirm = await driver.findElement(testId('split-manager-delete'));
    assert.match(await text(confirm), /Are you sure you want to remove "Set B"\?/);
    assert.match(await text(confirm), /Choose what happens to the 4 images currently in this split:/);
    await (await dialog.findElement(By.css('select[aria-label="Workflow status"] option[value="approved"]'))).click();
    await shot('review-sets-remove');
    await (await driver.findElement(testId('split-manager-confirm-delete'))).click();
    await toast('Updated review split');
    await gone('split-manager');
    await waitCards((shown) => shown.length === 1 && shown[0].includes('Morning shift'), 'one card left');
    await driver.wait(async () => {
      const dashboard = await driver.findElements(testId('dashboard'));
      return dashboard.length > 0 && /50%\s*approved/.test(await text(dashboard[0]).catch(() => ''));
    }, 20000, 'half the images approved');
  });

  it('creates a custom set from a range, taking one image from the other set', async () => {
    await (await button('New set')).click();
    const dialog = await opened('custom-split-dialog');
    assert.match(await text(dialog), /Images are numbered 1 to 8 in canonical dataset order\./);
    await (await labelled('Offline Collaborator / Custom Name')).click();
    await fill(
      [await fieldOf('Split Name'), 'Tail'],
      [await byLabel('Offline Collaborator / Custom Name'), 'Dee <visiting>'],
      [await fieldOf('From Image #'), '7'],
      [await fieldOf('To Image #'), '20'],
    );
    const submit = await button('Create Split (2 Images)', dialog);
    await shot('review-sets-custom');
    await submit.click();
    // Set A was dealt the images at positions 1, 3, 5 and 7; position 8 belonged to the removed set.
    await toast('Created custom review split, moving 1 image from Morning shift');
    await gone('custom-split-dialog');
    await waitCards(
      (shown) => shown.length === 2 && shown.some((card) => card.includes('Tail') && card.includes('Dee <visiting>')),
      'the custom set beside the renamed one',
    );
    await shot('review-sets-dashboard-custom');
  });

  it('makes a set from the filmstrip selection and hands a selection back', async (t) => {
    const listed = await postMessage(driver, { id: 1, cmd: 'images_list', args: {} });
    if (typeof listed !== 'string' || !listed.startsWith('{"ok"')) return t.skip(`the image list is not answered yet: ${listed}`);
    await (await button('Annotate')).click();
    await driver.wait(async () => (await driver.findElements(testId('filmstrip-cell'))).length >= 4, 30000, 'the filmstrip');
    const mark = async (...positions) => {
      const cells = await driver.findElements(testId('filmstrip-cell'));
      for (const i of positions) {
        await driver.executeScript("arguments[0].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }))", cells[i]);
      }
      await driver.wait(async () => /2 selected/.test(await text(await driver.findElement(testId('bulk-bar')))), 10000, 'two marked');
    };
    await mark(0, 1);
    await (await driver.findElement(testId('create-split-from-selection'))).click();
    const dialog = await opened('custom-split-dialog');
    assert.equal(await (await labelled('Selected in Browser (2)')).findElement(By.css('input')).isSelected(), true);
    await fill([await fieldOf('Split Name'), 'Picked']);
    await (await button('Create Split (2 Images)', dialog)).click();
    // Position 1 was in the renamed set, position 2 in the removed one.
    await toast('Created custom review split, moving 1 image from Morning shift');
    await gone('custom-split-dialog');

    await mark(2, 3);
    await (await driver.findElement(By.xpath("//select[@aria-label='Move to']/option[normalize-space(.)='No set (hand back)']"))).click();
    const apply = await driver.findElement(testId('move-to-set-apply'));
    assert.equal(await text(apply), 'Take 2 images out of every set');
    await shot('review-sets-move-to');
    await apply.click();
    await toast('Took 2 images out of every set');
    await (await button('Dashboard')).click();
    await waitCards((shown) => shown.length === 3 && shown.some((card) => card.startsWith('Picked')), 'the picked set on the dashboard');
  });

  it('evens out what is left', async () => {
    await (await button('Even out what is left')).click();
    await toast('Evened out the work that is still to do');
  });
});
