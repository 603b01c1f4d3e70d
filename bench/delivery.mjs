// Delivery of a 90-character sentence typed into another program's text
// field, from the page's call to its answer, under a private X server with
// openbox: the median and the slowest of 5 runs per keyboard, and whether
// every run arrived exactly. The fixed pauses alone (280 ms after focusing,
// 20 ms per UTF-16 unit) come to 2080 ms; the rest is the typing's own cost.
// Run: TESSIVANE_BIN=build/tessivane node bench/delivery.mjs
import { startDesktop, startApp, waitFor } from '../tests/lib/desktop.mjs';
import { startEntry } from '../tests/lib/entry.mjs';
import { setKeyboard } from '../tests/lib/keyboard.mjs';

// 90 characters: Latin, Cyrillic, CJK, punctuation the layouts put on
// other levels, and the translate key's character.
const SENTENCE = 'Привет, hello `~ ñ 日本 — Meet at the gate @ 9, bring 5€ & a map: {north} \\ south! ÄÖÜ okay?';
const RUNS = 5;
const KEYBOARDS = [
  { name: 'us', layout: 'us' },
  { name: 'us,ru group 2', layout: 'us,ru', group: 1 },
];

const PROBE = `
  const log = (msg) => __QVX__.invoke('log_js', { level: 'warn', window: 'box', msg: 'bench ' + msg });
  for (let i = 0; ; i++) {
    for (;;) {
      const list = await __QVX__.invoke('list_windows', {});
      if (list.some((w) => w.title === 'qvx-bench ' + i)) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const t = performance.now();
    const how = await __QVX__.invoke('deliver_text', { text: ${JSON.stringify(SENTENCE)}, mode: 'type' })
      .catch((e) => 'error: ' + e);
    await log(JSON.stringify({ i, ms: performance.now() - t, how }));
  }
`;

if ([...SENTENCE].length !== 90) throw new Error(`the sentence has ${[...SENTENCE].length} characters`);
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
let round = 0;
for (const kb of KEYBOARDS) {
  const desk = await startDesktop({ wm: true });
  try {
    setKeyboard(desk, { layout: kb.layout, group: kb.group ?? 0 });
    const app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
    await waitFor(() => app.stdout.includes('[qvx-test-foreground]') || app.stderr.includes('[webview:'), 30000);
    const entry = await startEntry(desk, 'qvx-bench');
    desk.x('xdotool', ['windowactivate', '--sync', String(entry.id)]);
    await waitFor(() => app.stdout.includes(`[qvx-test-foreground] ${entry.id}\n`), 20000);
    const times = [];
    let exact = 0;
    for (round = 0; round < RUNS; round++) {
      await entry.tell('clear');
      await entry.tell(`title qvx-bench ${round}`);
      const line = await waitFor(() => app.stderr.split('\n').find((l) => l.includes(`bench {"i":${round},`)), 60000);
      const r = JSON.parse(line.slice(line.indexOf('bench ') + 6));
      times.push(r.ms);
      await waitFor(() => entry.lines('TEXT').at(-1) === SENTENCE, 3000).catch(() => {});
      if (entry.lines('TEXT').at(-1) === SENTENCE && r.how === 'typed') exact++;
    }
    console.log(`${kb.name}: median ${median(times).toFixed(0)} ms, slowest ${Math.max(...times).toFixed(0)} ms, ` +
      `${exact}/${RUNS} arrived exactly (pauses alone 2080 ms)`);
    entry.stop();
    await app.stop();
  } finally {
    await desk.stop();
  }
}
