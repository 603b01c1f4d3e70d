// Text delivery by the real program under Xvfb + openbox, on the keyboards
// players have: "us,ru" with the Russian group locked, "de" (whose "@", "€"
// and "\" need AltGr, and whose "`" is a dead key) and "us" with Caps Lock
// on, each set with setxkbmap on the test's display. A text field of
// another program is remembered as the last foreign window in front; a
// page's deliver_text types a sentence of two alphabets into it, pastes it,
// and presses the open and send keys. The sentence holds the translate key's
// character and the letter of the open key, which is also bound as the talk
// key: nothing of ours fires and every character arrives. Afterwards the
// layout group, Caps Lock and the key map are as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, waitFor } from '../lib/desktop.mjs';
import { startEntry } from '../lib/entry.mjs';
import { setKeyboard, keyboardState, keymap } from '../lib/keyboard.mjs';

const SENTENCE = 'Привет, hello `~ ñ 日本 @ € \\ Ok, at the gate';
// Larger than one X request takes, so it goes in pieces.
const BIG = 'x'.repeat(300000) + ' \u00e9nd';

const KEYBOARDS = [
  { name: 'us,ru with group 2 locked', layout: 'us,ru', group: 1 },
  { name: 'de', layout: 'de' },
  { name: 'us with Caps Lock on', layout: 'us', caps: true, clipboard: true },
];

// The page's deliveries, one per step; step i runs once the test has titled
// the foreign window "qvx-entry <i>", so each starts only after the window
// has been remembered and the test has cleared the field.
const STEPS = [
  { text: SENTENCE, mode: 'type' },
  { text: SENTENCE, mode: 'paste', sendKey: 'Enter', openKey: null },
  { text: SENTENCE, mode: 'type', openKey: 'T', sendKey: 'Enter', prefix: ' /g ' },
];

const PROBE = `
  const probe = (msg) => log('probe ' + msg, 'warn');
  const waitTitle = (title) => until(async () => (await __QVX__.invoke('list_windows', {})).some((w) => w.title === title), title, 120000);
  // The open key's letter is a key of ours too.
  await probe('talk ' + JSON.stringify(await __QVX__.invoke('set_hotkey', { accelerator: 'T' }).catch((e) => 'error: ' + e)));
  const steps = ${JSON.stringify(STEPS)};
  for (let i = 0; i < steps.length; i++) {
    await waitTitle('qvx-entry ' + i);
    const how = await __QVX__.invoke('deliver_text', steps[i]).catch((e) => 'error: ' + e);
    await probe(i + ' ' + JSON.stringify(how));
  }
  await waitTitle('qvx-entry clip');
  const put = await __QVX__.invoke('put_clipboard', { text: ${JSON.stringify(BIG)} }).catch((e) => 'error: ' + e);
  await probe('put ' + JSON.stringify(put));
  return 'done';
`;

for (const kb of KEYBOARDS) {
  let desk, app, entry, keymapBefore = '', stateBefore = null;
  const probeLine = (what) => {
    const l = app.stderr.split('\n').find((s) => s.includes(`warn: probe ${what} `));
    return l && JSON.parse(l.slice(l.indexOf(`probe ${what} `) + `probe ${what} `.length));
  };
  const remembered = () => app.stdout.split('\n').filter((l) => l.startsWith('[qvx-test-foreground] '))
    .map((l) => Number(l.slice('[qvx-test-foreground] '.length)));
  const ourKeys = () => app.stdout.split('\n').filter((l) => l.startsWith('[qvx-test-key] '));
  async function step(i) {
    await entry.tell('clear');
    await entry.tell(`title qvx-entry ${i}`);
    return waitFor(() => probeLine(String(i)), 60000);
  }

  test(kb.name, async (t) => {
    desk = await startDesktop({ wm: true });
    t.after(async () => {
      entry?.stop();
      await app?.stop();
      // A shared display (a Wayland compositor's) outlives this test: the
      // next one must not type through its layout or its Caps Lock.
      if (desk?.external) { try { setKeyboard(desk); } catch (e) { console.error('keyboard not restored: ' + e.message); } }
      await desk?.stop();
    });
    stateBefore = setKeyboard(desk, kb);
    assert.equal(stateBefore.group, kb.group ?? 0, 'the group is locked');
    assert.equal(stateBefore.locked & 2, kb.caps ? 2 : 0, 'Caps Lock is as asked');
    keymapBefore = keymap(desk);
    app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
    await waitFor(() => probeLine('talk'), 30000);
    assert.equal(probeLine('talk'), 'T');
    entry = await startEntry(desk);
    desk.x('xdotool', ['windowactivate', '--sync', String(entry.id)]);
    await waitFor(() => remembered().at(-1) === entry.id, 20000);

    await t.test('typed, the sentence arrives exactly', async () => {
      assert.equal(await step(0), 'typed');
      await waitFor(() => entry.lines('TEXT').at(-1) === SENTENCE, 10000).catch(() => {});
      assert.equal(entry.lines('TEXT').at(-1), SENTENCE);
      assert.match(app.stderr, new RegExp(`\\[deliver\\] refocus hwnd=${entry.id} title=qvx-entry 0 ok=true`));
    });

    await t.test('pasted with Ctrl+V, it arrives exactly and Enter sends it', async () => {
      const sent = entry.lines('ACTIVATE').length;
      assert.equal(await step(1), 'pasted');
      await waitFor(() => entry.lines('ACTIVATE').length > sent, 10000);
      assert.equal(entry.lines('ACTIVATE').at(-1), SENTENCE);
    });

    await t.test('the open key types its letter and the send key sends the line', async () => {
      const sent = entry.lines('ACTIVATE').length;
      assert.equal(await step(2), 'typed');
      await waitFor(() => entry.lines('ACTIVATE').length > sent, 10000);
      assert.equal(entry.lines('ACTIVATE').at(-1), 't/g ' + SENTENCE);
    });

    await t.test('no key of ours fired, and the keyboard is as it was', () => {
      assert.deepEqual(ourKeys(), [], 'the "`" and "t" typed are not our translate and talk keys');
      assert.doesNotMatch(app.stderr, /warn: probe .*error/);
      assert.deepEqual(keyboardState(desk), stateBefore, 'layout group and Caps Lock are back');
      assert.equal(keymap(desk), keymapBefore, 'the borrowed keys are given back');
    });

    if (kb.clipboard) {
      await t.test('a long text put on the clipboard is read back whole by another program', async () => {
        await entry.tell('title qvx-entry clip');
        await waitFor(() => probeLine('put') !== undefined, 30000);
        assert.equal(probeLine('put'), null);
        await entry.tell('clip');
        const got = entry.lines('CLIP').at(-1);
        assert.equal(got?.length, BIG.length);
        assert.equal(got, BIG);
      });
    }
  });
}
