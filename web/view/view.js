// The viewer page: receives binary frames over a WebSocket and draws the colour-mapped
// distance, the gray image and the point cloud; sends text commands when in control.
'use strict';

const HEADER = 96, LUT = 768;
const FLAG_POINTS = 1, FLAG_LOOP = 4;

const $ = (id) => document.getElementById(id);

// What the page shows, also read by the browser test.
const viewer = {
  frames: 0,          // frames drawn
  received: 0,        // frames received
  frame: null,        // the frame drawn last
  paused: false,
  skipped: 0,         // frames of a running stream that never reached the screen
  delayMs: 0,         // summed time from a frame's arrival to its drawing
  drawMs: 0,          // summed time spent drawing
  control: 'free',
  messages: [],       // replies and events, newest last
  lastError: '',
  recording: null,
};
window.viewer = viewer;

let latest = null;    // newest frame not drawn yet
let mouse = null;     // {canvas, x, y} of the pointer over an image
let ws = null;

function parseFrame(buf) {
  const v = new DataView(buf);
  if (buf.byteLength < HEADER || v.getUint32(0, true) !== 0x31465656) return null;
  const f = {
    width: v.getUint32(8, true), height: v.getUint32(12, true),
    index: v.getUint32(16, true), total: v.getUint32(20, true),
    fps: v.getFloat32(24, true), dropped: v.getUint32(28, true), errors: v.getUint32(32, true),
    tempCb: v.getInt16(36, true) / 10, tempIb: v.getInt16(38, true) / 10,
    min: v.getFloat32(40, true), max: v.getFloat32(44, true), flags: v.getUint32(48, true),
    taken: v.getUint32(52, true), sendTime: v.getFloat64(56, true),
  };
  const n = f.width * f.height;
  let at = HEADER;
  f.lut = new Uint8Array(buf, at, LUT); at += LUT;
  f.dist = new Uint16Array(buf, at, n); at += 2 * n;
  f.gray = new Uint8Array(buf, at, n); at += (n + 3) & ~3;
  f.xyz = (f.flags & FLAG_POINTS) ? new Float32Array(buf, at, 3 * n) : null;
  return f;
}

// ---- images -------------------------------------------------------------------------------

function lutIndex(mm, f) {
  const t = (mm / 1000 - f.min) / (f.max - f.min);
  return Math.min(255, Math.max(0, Math.floor(t * 256)));
}

function inRange(mm, f) {
  const d = mm / 1000;
  return mm > 0 && d < 60 && d > f.min && d <= f.max;
}

// Image buffers, kept while the frame size stays.
const images = { width: 0, height: 0, dist: null, gray: null, barMin: NaN, barMax: NaN };

function drawImages(f) {
  const dctx = $('dist').getContext('2d');
  const gctx = $('gray').getContext('2d');
  if (images.width !== f.width || images.height !== f.height) {
    for (const id of ['dist', 'gray']) { $(id).width = f.width; $(id).height = f.height; }
    images.width = f.width; images.height = f.height;
    images.dist = dctx.createImageData(f.width, f.height);
    images.gray = gctx.createImageData(f.width, f.height);
    // Opaque once; the loop below writes colour only.
    for (const img of [images.dist, images.gray]) {
      for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
    }
  }
  const n = f.width * f.height;
  const dp = images.dist.data, gp = images.gray.data;
  const scale = 256 / ((f.max - f.min) * 1000), lo = f.min * 1000;
  const minMm = f.min * 1000, maxMm = f.max * 1000;
  for (let i = 0, o = 0; i < n; ++i, o += 4) {
    const mm = f.dist[i];
    if (mm > minMm && mm <= maxMm && mm < 60000) {
      let k = ((mm - lo) * scale) | 0;
      k = 3 * (k > 255 ? 255 : k);
      dp[o] = f.lut[k]; dp[o + 1] = f.lut[k + 1]; dp[o + 2] = f.lut[k + 2];
    } else {
      dp[o] = 0; dp[o + 1] = 0; dp[o + 2] = 0;
    }
    const g = f.gray[i];
    gp[o] = g; gp[o + 1] = g; gp[o + 2] = g;
  }
  dctx.putImageData(images.dist, 0, 0);
  gctx.putImageData(images.gray, 0, 0);
  if (f.min !== images.barMin || f.max !== images.barMax) drawColorBar(f);
}

function drawColorBar(f) {
  images.barMin = f.min; images.barMax = f.max;
  const bar = $('colorbar').getContext('2d');
  const bimg = bar.createImageData(256, 12);
  for (let x = 0; x < 256; ++x) {
    for (let y = 0; y < 12; ++y) {
      const o = 4 * (y * 256 + x);
      bimg.data[o] = f.lut[3 * x]; bimg.data[o + 1] = f.lut[3 * x + 1];
      bimg.data[o + 2] = f.lut[3 * x + 2]; bimg.data[o + 3] = 255;
    }
  }
  bar.putImageData(bimg, 0, 0);
  $('range-min').textContent = f.min.toFixed(2) + ' m';
  $('range-max').textContent = f.max.toFixed(2) + ' m';
}

// ---- 3-D view -----------------------------------------------------------------------------

// Draws the points of a scene into a 2-D canvas: each point projected by three.js's camera
// matrices and splatted as 2 x 2 pixels with a depth test. Used where the browser has only a
// software rasteriser for WebGL (no GPU: a headless machine, a plain virtual machine), which
// spends about 1 us on each of the 76,800 points of a frame; this loop spends a few nanoseconds.
class CanvasPointRenderer {
  constructor() {
    this.kind = 'canvas';
    this.domElement = document.createElement('canvas');
    this.ctx = this.domElement.getContext('2d');
    this.matrix = new THREE.Matrix4();
    this.background = 0xff000000;
  }

  setSize(width, height) {
    width = Math.max(1, width); height = Math.max(1, height);  // an image has at least a pixel
    const c = this.domElement;
    c.width = width; c.height = height;
    c.style.width = width + 'px'; c.style.height = height + 'px';
    this.image = this.ctx.createImageData(width, height);
    this.pixels = new Uint32Array(this.image.data.buffer);
    this.depth = new Float32Array(width * height);
  }

  setClearColor(rgb) {
    // RGBA bytes in memory, read as one little-endian word.
    this.background = (0xff000000 | ((rgb & 0xff) << 16) | (rgb & 0xff00) | ((rgb >> 16) & 0xff)) >>> 0;
  }

  render(scene, camera) {
    scene.updateMatrixWorld();
    camera.updateMatrixWorld();  // also its inverse, the view matrix
    this.pixels.fill(this.background);
    this.depth.fill(Infinity);
    for (const obj of scene.children) {
      if (!obj.isPoints || !obj.geometry.attributes.position) continue;
      this.matrix.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse)
        .multiply(obj.matrixWorld);
      this.drawPoints(obj.geometry, this.matrix.elements);
    }
    this.ctx.putImageData(this.image, 0, 0);
  }

  drawPoints(geometry, e) {
    const pos = geometry.attributes.position.array, col = geometry.attributes.color.array;
    const w = this.domElement.width, h = this.domElement.height;
    const px = this.pixels, depth = this.depth;
    const begin = geometry.drawRange.start;
    const end = Math.min(pos.length / 3, begin + geometry.drawRange.count);
    for (let i = begin; i < end; ++i) {
      const x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
      const cw = e[3] * x + e[7] * y + e[11] * z + e[15];
      const cz = e[2] * x + e[6] * y + e[10] * z + e[14];
      if (!(cw > 0) || cz < -cw || cz > cw) continue;  // behind the camera, nearer or farther
      // Pixel centres at +0.5: a 2-pixel point covers the two pixels nearest its centre.
      const sx = ((e[0] * x + e[4] * y + e[8] * z + e[12]) / cw + 1) * 0.5 * w - 0.5;
      const sy = (1 - (e[1] * x + e[5] * y + e[9] * z + e[13]) / cw) * 0.5 * h - 0.5;
      if (!(sx >= 0 && sy >= 0 && sx < w - 1 && sy < h - 1)) continue;
      const o = (sy | 0) * w + (sx | 0);
      const rgba = (0xff000000 | (col[3 * i + 2] << 16) | (col[3 * i + 1] << 8) | col[3 * i]) >>> 0;
      if (cw < depth[o]) { depth[o] = cw; px[o] = rgba; }
      if (cw < depth[o + 1]) { depth[o + 1] = cw; px[o + 1] = rgba; }
      if (cw < depth[o + w]) { depth[o + w] = cw; px[o + w] = rgba; }
      if (cw < depth[o + w + 1]) { depth[o + w + 1] = cw; px[o + w + 1] = rgba; }
    }
  }

  dispose() {}
}

// Whether the browser renders WebGL on a GPU (it refuses a context that asks for no major
// performance caveat when it only has a software rasteriser).
function webglOnGpu() {
  const gl = document.createElement('canvas').getContext('webgl',
                                                          { failIfMajorPerformanceCaveat: true });
  if (gl === null) return false;
  const lose = gl.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  return true;
}

// WebGL where the browser renders it on a GPU, else the canvas renderer; "?cloud=webgl" or
// "?cloud=canvas" in the page's address picks one.
function makeCloudRenderer(choice) {
  if (choice === 'webgl' || (choice !== 'canvas' && webglOnGpu())) {
    try {
      const r = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
      r.kind = 'webgl';
      return r;
    } catch (err) {
      // No WebGL at all.
    }
  }
  return new CanvasPointRenderer();
}

// RGBA bytes of a canvas (2-D or WebGL).
function pixelsOf(c) {
  const tmp = document.createElement('canvas');
  tmp.width = c.width; tmp.height = c.height;
  const ctx = tmp.getContext('2d');
  ctx.drawImage(c, 0, 0);
  return ctx.getImageData(0, 0, c.width, c.height).data;
}

const isLit = (d, o) => d[o] + d[o + 1] + d[o + 2] > 30;

const cloud = (() => {
  const el = $('cloud');
  const renderer = makeCloudRenderer(new URLSearchParams(location.search).get('cloud'));
  renderer.setSize(el.clientWidth, el.clientHeight);
  renderer.setClearColor(0x000000);
  el.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(60, el.clientWidth / el.clientHeight, 0.01, 200);
  const controls = new THREE.OrbitControls(camera, renderer.domElement);
  const geometry = new THREE.BufferGeometry();
  const material = new THREE.PointsMaterial({ size: 2, sizeAttenuation: false,
                                              vertexColors: THREE.VertexColors });
  const points = new THREE.Points(geometry, material);
  points.frustumCulled = false;
  scene.add(points);
  let capacity = 0, placed = false;
  controls.addEventListener('change', () => renderer.render(scene, camera));

  function place(f) {
    // Camera at the sensor looking along its axis, turning about the middle of the range.
    const mid = (f.min + f.max) / 2;
    camera.position.set(0, 0, 0.001);
    controls.target.set(0, 0, -mid);
    controls.update();
    controls.saveState();
    placed = true;
  }

  function update(f, byGray) {
    if (!f.xyz) return;
    const n = f.width * f.height;
    if (capacity < n) {
      capacity = n;
      geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3 * n), 3));
      geometry.setAttribute('color', new THREE.BufferAttribute(new Uint8Array(3 * n), 3, true));
    }
    const pos = geometry.attributes.position.array, col = geometry.attributes.color.array;
    let k = 0;
    for (let i = 0; i < n; ++i) {
      const mm = f.dist[i];
      if (!inRange(mm, f)) continue;
      // Camera axes (x right, y down, z forward) to the scene's (y up, looking along -z).
      pos[3 * k] = f.xyz[3 * i]; pos[3 * k + 1] = -f.xyz[3 * i + 1]; pos[3 * k + 2] = -f.xyz[3 * i + 2];
      if (byGray) {
        col[3 * k] = col[3 * k + 1] = col[3 * k + 2] = f.gray[i];
      } else {
        const j = 3 * lutIndex(mm, f);
        col[3 * k] = f.lut[j]; col[3 * k + 1] = f.lut[j + 1]; col[3 * k + 2] = f.lut[j + 2];
      }
      ++k;
    }
    geometry.setDrawRange(0, k);
    geometry.attributes.position.needsUpdate = true;
    geometry.attributes.color.needsUpdate = true;
    if (!placed) place(f);
    renderer.render(scene, camera);
  }

  // Lit pixels of the 3-D view (for the browser test).
  function litPixels() {
    const d = pixelsOf(renderer.domElement);
    let lit = 0;
    for (let o = 0; o < d.length; o += 4) lit += isLit(d, o) ? 1 : 0;
    return lit;
  }

  // Share of the lit pixels of the canvas renderer that WebGL draws in the same colour, drawing
  // the same scene (for the browser test: both project alike). Within 8 of 255 per channel:
  // where two points meet in a pixel, WebGL's depth buffer may keep the neighbour.
  function compareRenderers() {
    const shot = (r) => {
      r.setSize(el.clientWidth, el.clientHeight);
      r.setClearColor(0x000000);
      r.render(scene, camera);
      return pixelsOf(r.domElement);
    };
    const gl = makeCloudRenderer('webgl');
    if (gl.kind !== 'webgl') return { lit: 0, agree: 0, webgl: false };
    const b = shot(gl);
    gl.dispose();
    const a = shot(new CanvasPointRenderer());
    let lit = 0, same = 0;
    for (let o = 0; o < a.length; o += 4) {
      if (!isLit(a, o)) continue;
      ++lit;
      const diff = Math.max(Math.abs(a[o] - b[o]), Math.abs(a[o + 1] - b[o + 1]),
                            Math.abs(a[o + 2] - b[o + 2]));
      if (diff <= 8) ++same;
    }
    return { lit, agree: lit ? same / lit : 0, webgl: true };
  }

  return { update, reset: () => { controls.reset(); renderer.render(scene, camera); }, litPixels,
           compareRenderers, kind: renderer.kind };
})();
viewer.litPixels = cloud.litPixels;
viewer.compareRenderers = cloud.compareRenderers;
viewer.cloudRenderer = cloud.kind;

// ---- status and hover ---------------------------------------------------------------------

function showStatus(f) {
  const parts = [
    'frame ' + f.index + (f.total ? ' / ' + (f.total - 1) : ''),
    f.fps.toFixed(1) + ' fps',
    'dropped ' + f.dropped,
    'errors ' + f.errors + (viewer.lastError ? ' (' + viewer.lastError + ')' : ''),
    'sensor ' + f.tempCb.toFixed(1) + ' °C, illumination ' + f.tempIb.toFixed(1) + ' °C',
  ];
  if (viewer.paused) parts.push('paused');
  if (viewer.recording) parts.push('recording');
  $('status').textContent = parts.join(' · ');
  $('status').dataset.frame = f.index;
  for (const el of document.querySelectorAll('.replay')) el.hidden = f.total === 0;
  $('pause').textContent = viewer.paused ? 'resume' : 'pause';
  $('loop').checked = (f.flags & FLAG_LOOP) !== 0;
}

function showHover() {
  const f = viewer.frame;
  if (!f || !mouse) return;
  const c = mouse.canvas;
  const col = Math.floor(mouse.x * f.width / c.clientWidth);
  const row = Math.floor(mouse.y * f.height / c.clientHeight);
  if (col < 0 || row < 0 || col >= f.width || row >= f.height) return;
  const i = row * f.width + col;
  const mm = f.dist[i];
  let text = 'pixel (' + col + ', ' + row + ') of frame ' + f.index + ': ';
  if (mm === 0 || mm >= 60000) {
    text += 'no distance';
  } else {
    text += (mm / 1000).toFixed(3) + ' m';
    if (f.xyz) {
      const p = [f.xyz[3 * i], f.xyz[3 * i + 1], f.xyz[3 * i + 2]].map((v) => v.toFixed(3));
      text += ', point (' + p.join(', ') + ') m';
    }
  }
  text += ', gray ' + f.gray[i];
  const h = $('hover');
  h.textContent = text;
  h.dataset.col = col; h.dataset.row = row; h.dataset.mm = mm; h.dataset.frame = f.index;
}

for (const id of ['dist', 'gray']) {
  $(id).addEventListener('mousemove', (e) => {
    mouse = { canvas: e.target, x: e.offsetX, y: e.offsetY };
    showHover();
  });
}

function draw() {
  requestAnimationFrame(draw);
  if (!latest) return;
  const f = latest;
  latest = null;
  const t0 = performance.now();
  const prev = viewer.frame;
  if (prev && f.index > prev.index + 1 && !viewer.paused) viewer.skipped += f.index - prev.index - 1;
  viewer.frame = f;
  drawImages(f);
  cloud.update(f, $('point-color').value === 'gray');
  showStatus(f);
  showHover();
  ++viewer.frames;
  viewer.delayMs += performance.now() - f.arrived;
  viewer.drawMs += performance.now() - t0;
}
requestAnimationFrame(draw);

// ---- connection and commands --------------------------------------------------------------

function say(text, isError) {
  viewer.messages.push(text);
  $('message').textContent = text;
  $('message').style.color = isError ? '#f88' : '#8c8';
}

function onEvent(e) {
  if (e.type === 'control') {
    viewer.control = e.state;
    $('control-state').textContent = { yours: 'you have control', taken: 'another browser has control', free: 'control free' }[e.state];
    $('control').textContent = e.state === 'yours' ? 'release control' : 'take control';
    $('controlled').disabled = e.state !== 'yours';
  } else if (e.type === 'error') {
    say(e.message, true);
  } else if (e.type === 'ok') {
    say('done: ' + e.command, false);
    if (e.command === 'pause' || e.command === 'resume') {
      viewer.paused = e.command === 'pause';
      $('pause').textContent = viewer.paused ? 'resume' : 'pause';
      if (viewer.frame) showStatus(viewer.frame);
    }
  } else if (e.type === 'recording') {
    viewer.recording = e.file;
    $('recording').textContent = e.file ? 'recording to ' + e.file : '';
    $('record').textContent = e.file ? 'stop recording' : 'start recording';
  } else if (e.type === 'capture_error') {
    viewer.lastError = e.name;
  }
}

function connect() {
  ws = new WebSocket('ws://' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (m) => {
    if (typeof m.data === 'string') {
      try { onEvent(JSON.parse(m.data)); } catch (err) { say('bad event from the server', true); }
      return;
    }
    const f = parseFrame(m.data);
    if (f) { f.arrived = performance.now(); latest = f; ++viewer.received; }
  };
  ws.onclose = () => {
    $('status').textContent = 'disconnected: reload the page once the viewer runs again';
    $('controlled').disabled = true;
  };
}

function send(text) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(text);
}
viewer.send = send;

$('control').onclick = () => send(viewer.control === 'yours' ? 'release' : 'control');
$('pause').onclick = () => send(viewer.paused ? 'resume' : 'pause');
$('seek').onclick = () => send('seek ' + $('seek-frame').value);
$('loop').onchange = () => send('loop ' + ($('loop').checked ? 'on' : 'off'));
$('range').onclick = () => send('range ' + $('min').value + ' ' + $('max').value);
$('auto-range').onclick = () => send('range auto');
$('record').onclick = () => send(viewer.recording ? 'record stop' : 'record start');
$('reset-view').onclick = () => cloud.reset();
for (const box of document.querySelectorAll('[data-filter]')) {
  box.onchange = () => send('filter ' + box.dataset.filter + ' ' + (box.checked ? 'on' : 'off') +
                            (box.checked && box.dataset.param ? ' ' + box.dataset.param : ''));
}
connect();
