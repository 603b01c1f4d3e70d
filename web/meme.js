// The meme composer on the settings panel's Meme tab: the crop from the snip
// overlay laid on a fixed 600 x 420 stage with the player's caption, a
// near-invisible provenance mark and the player's credit, exported as a PNG
// to the clipboard, to a file the player picks, or both.
//
// The picture, caption and position live here for the life of the page and
// survive the tab's re-renders; the controls are wired by delegation on the
// document, so they work whenever the tab is drawn.
import { ACTIVATION_KEY, publicIdentity } from './activation.js';

export const STAGE_W = 600;
export const STAGE_H = 420;
export const MADE_KEY = 'qvx.memes.made';
export const EMBLEM_SRC = 'assets/meme-lol-mark.png';
export const MARK = '⠁⠝⠑';
export const BG = '#060a08';
const SYSTEM_FONTS = 'system-ui, sans-serif';

export const state = { base: null, pos: 'top', text: '' };

const api = globalThis.__QVX__ || null;
const doc = globalThis.document;
const $ = (id) => doc.getElementById(id);
const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
const text = (v) => (typeof v === 'string' ? v : '');

export function toast(msg) {
  if (typeof globalThis.qvxToast === 'function') {
    try { globalThis.qvxToast(msg); return; } catch (_) { /* fall through to the console */ }
  }
  console.log('[meme]', msg);
}

// ---- geometry --------------------------------------------------------------

// iw x ih fitted into a bw x bh box less a margin, scaled up or down, centred.
export function fit(iw, ih, bw, bh, pad) {
  const maxW = Math.max(1, bw - 2 * pad);
  const maxH = Math.max(1, bh - 2 * pad);
  const s = Math.min(maxW / iw, maxH / ih);
  const w = iw * s;
  const h = ih * s;
  return { x: (bw - w) / 2, y: (bh - h) / 2, w, h };
}

// Words joined by one blank while the line fits; a word wider than the limit
// stands alone.
export function breakLines(caption, limit, measure) {
  const words = String(caption).split(/\s+/).filter((w) => w !== '');
  const lines = [];
  let line = '';
  for (const word of words) {
    const next = line === '' ? word : `${line} ${word}`;
    if (line !== '' && measure(next) > limit) {
      lines.push(line);
      line = word;
    } else {
      line = next;
    }
  }
  if (line !== '') lines.push(line);
  return lines;
}

// Baselines of the caption's lines over a picture drawn at `box`.
export function captionLayout(box, size, n, pos) {
  const lh = size * 1.06;
  const ys = [];
  for (let i = 0; i < n; i += 1) {
    ys.push(pos === 'bottom' ? box.y + box.h - 16 - (n - 1 - i) * lh : box.y + 18 + size + i * lh);
  }
  return { x: box.x + box.w / 2, ys };
}

// The credit from the Sign-in record: the public handle split at its last
// ".", else the name and the four-digit suffix, else "player" and "0000".
export function creditOf(record) {
  const id = publicIdentity(record);
  if (id.public_handle !== '') {
    const h = id.public_handle;
    const dot = h.lastIndexOf('.');
    return { name: h.slice(0, dot < 0 ? h.length - 1 : dot), suffix: h.slice(dot + 1) };
  }
  return { name: id.display_name || 'player', suffix: id.display_suffix || '0000' };
}

export function creditText(credit) {
  return `#MORVELT_${credit.name}.${credit.suffix}`;
}

function storedRecord() {
  try { return JSON.parse(globalThis.localStorage.getItem(ACTIVATION_KEY) || 'null'); } catch (_) { return null; }
}

// ---- the counter ---------------------------------------------------------------

export function madeCount() {
  let raw = null;
  try { raw = globalThis.localStorage.getItem(MADE_KEY); } catch (_) { /* storage refused: nothing made */ }
  const n = /^\s*\d+\s*$/.test(text(raw)) ? parseInt(raw, 10) : 0;
  return Number.isFinite(n) ? n : 0;
}

export function madeText(n) {
  return `${n} ${n === 1 ? 'meme made' : 'memes made'}`;
}

function paintCount() {
  const el = $('meme-made');
  if (el) el.textContent = madeText(madeCount());
}

function countMeme() {
  try { globalThis.localStorage.setItem(MADE_KEY, String(madeCount() + 1)); } catch (_) { /* not counted */ }
  paintCount();
}

// ---- drawing ----------------------------------------------------------------------

let emblem = null;

export function draw() {
  const canvas = $('meme-canvas');
  if (!canvas) return;
  if (canvas.width !== STAGE_W) canvas.width = STAGE_W;
  if (canvas.height !== STAGE_H) canvas.height = STAGE_H;
  const stage = $('meme-stage');
  if (stage) stage.classList.toggle('is-empty', !state.base);
  const g = canvas.getContext('2d');
  g.save();
  g.clearRect(0, 0, STAGE_W, STAGE_H);
  g.fillStyle = BG;
  g.fillRect(0, 0, STAGE_W, STAGE_H);

  const has = !!state.base;
  if (emblem && emblem.complete && emblem.naturalWidth > 0) {
    const pad = Math.round(Math.min(STAGE_W, STAGE_H) * (has ? 0.12 : 0.18));
    const b = fit(emblem.naturalWidth, emblem.naturalHeight, STAGE_W, STAGE_H, pad);
    g.globalAlpha = has ? 0.14 : 0.22;
    g.drawImage(emblem, b.x, b.y, b.w, b.h);
    g.globalAlpha = 1;
  }

  if (!has) {
    g.font = `bold 16px "Segoe UI", ${SYSTEM_FONTS}`;
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.lineJoin = 'round';
    g.miterLimit = 2;
    g.lineWidth = 4;
    g.strokeStyle = '#000';
    g.fillStyle = '#fff';
    const y = Math.round(STAGE_H * 0.82);
    g.strokeText('Hit Meme Capture to snip a picture', STAGE_W / 2, y);
    g.fillText('Hit Meme Capture to snip a picture', STAGE_W / 2, y);
    g.restore();
    return;
  }

  const base = state.base;
  const box = fit(base.naturalWidth || base.width, base.naturalHeight || base.height, STAGE_W, STAGE_H, 10);
  g.drawImage(base, box.x, box.y, box.w, box.h);

  if (state.text.trim() !== '') {
    const size = Math.round(box.w / 11);
    g.font = `900 ${size}px Impact, "Arial Black", ${SYSTEM_FONTS}`;
    g.textAlign = 'center';
    g.textBaseline = 'alphabetic';
    g.lineJoin = 'round';
    g.lineWidth = Math.max(3, size / 9);
    g.strokeStyle = '#000';
    g.fillStyle = '#fff';
    const lines = breakLines(state.text.toUpperCase(), box.w - 24, (s) => g.measureText(s).width);
    const at = captionLayout(box, size, lines.length, state.pos);
    lines.forEach((line, i) => {
      g.strokeText(line, at.x, at.ys[i]);
      g.fillText(line, at.x, at.ys[i]);
    });
  }

  g.font = `700 26px "Segoe UI Symbol", ${SYSTEM_FONTS}`;
  g.textAlign = 'left';
  g.textBaseline = 'alphabetic';
  g.globalAlpha = 0.02;
  g.fillStyle = '#fff';
  g.fillText(MARK, 8, 30);

  const credit = creditText(creditOf(storedRecord()));
  g.font = `700 13px "Segoe UI", ${SYSTEM_FONTS}`;
  g.textAlign = 'right';
  g.globalAlpha = 0.72;
  g.lineJoin = 'round';
  g.lineWidth = 3;
  g.strokeStyle = 'rgba(0,0,0,.55)';
  g.strokeText(credit, STAGE_W - 8, STAGE_H - 9);
  g.fillStyle = '#ffe6a3';
  g.fillText(credit, STAGE_W - 8, STAGE_H - 9);
  g.restore();
}

// ---- the picture ------------------------------------------------------------------

export function takeImage(payload) {
  if (!payload || typeof payload.data !== 'string' || payload.data === '') return;
  const img = new Image();
  img.onload = () => {
    state.base = img;
    draw();
    const field = $('meme-text');
    if (field) field.focus();
  };
  img.src = payload.data;  // a picture that fails to load changes nothing
}

// ---- export -----------------------------------------------------------------------

function stagePng(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('the stage could not be encoded'))), 'image/png');
  });
}

// The write is asked for at once, with the picture still being encoded: a
// webview lets a page write the clipboard only inside the click's handling.
export async function copyStage(canvas) {
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': stagePng(canvas) })]);
    return true;
  } catch (_) {
    return false;
  }
}

async function saveStage(canvas) {
  return api.invoke('save_meme', { dataUrl: canvas.toDataURL('image/png') });
}

async function capture() {
  try {
    await api.invoke('start_meme_snip');
  } catch (e) {
    toast(`Capture failed: ${messageOf(e)}`);
  }
}

function setPos(pos) {
  state.pos = pos;
  for (const b of doc.querySelectorAll('[data-meme="top"], [data-meme="bottom"]')) {
    b.classList.toggle('is-on', b.getAttribute('data-meme') === pos);
  }
  draw();
}

async function exportAs(kind) {
  const canvas = $('meme-canvas');
  if (!canvas || !state.base) {
    toast('Capture a picture first');
    return;
  }
  draw();
  if (kind === 'clip') {
    if (await copyStage(canvas)) {
      toast('Copied to clipboard');
      countMeme();
    } else {
      toast('Clipboard blocked');
    }
    return;
  }
  if (kind === 'saveas') {
    try {
      const path = await saveStage(canvas);
      if (typeof path === 'string') {
        toast(`Saved: ${path}`);
        countMeme();
      }
    } catch (_) {
      toast('Save failed');
    }
    return;
  }
  // Both: the clipboard first, then the file.
  const copied = await copyStage(canvas);
  let path = null;
  try {
    path = await saveStage(canvas);
  } catch (_) {
    path = null;
  }
  if (typeof path === 'string') toast(`Copied + saved: ${path}`);
  else toast(copied ? 'Copied' : 'Failed');
  if (copied || typeof path === 'string') countMeme();
}

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  if (target.closest('#meme-canvas')) {
    if (!state.base) capture();
    return;
  }
  const b = target.closest('[data-meme]');
  if (!b) return;
  const what = b.getAttribute('data-meme');
  if (what === 'capture') capture();
  else if (what === 'top' || what === 'bottom') setPos(what);
  else if (what === 'clip' || what === 'saveas' || what === 'both') exportAs(what);
}

function onInput(e) {
  if (!(e.target instanceof Element) || e.target.id !== 'meme-text') return;
  state.text = e.target.value;
  draw();
}

// The panel calls this after it drew the Meme tab. The fresh markup starts
// with an empty field and "Top" marked; both are set back to what the stage
// shows, so the controls never disagree with the picture.
export function mounted() {
  const field = $('meme-text');
  if (field) field.value = state.text;
  for (const b of doc.querySelectorAll('[data-meme="top"], [data-meme="bottom"]')) {
    b.classList.toggle('is-on', b.getAttribute('data-meme') === state.pos);
  }
  paintCount();
  draw();
}

if (doc) {
  globalThis.qvxMemeMounted = mounted;
  emblem = new Image();
  emblem.onload = () => draw();
  emblem.src = EMBLEM_SRC;
  doc.addEventListener('click', onClick);
  doc.addEventListener('input', onInput);
  if (api) {
    const p = api.listen('qvx:meme-image', (e) => takeImage(e && e.payload));
    if (p && typeof p.then === 'function') p.then(() => {}, () => {});
  }
}
