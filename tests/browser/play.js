// Plays one of the daemon's streams in headless Chromium (Debian's
// /usr/bin/chromium, driven by puppeteer-core) and prints what it saw as one
// JSON line; exits 0 when the play passed its checks, 1 when not, 2 on a
// harness error.
//
//   node play.js dash URL WIDTH same|cross   dash.js plays the MPD until
//                                            currentTime has advanced by 8 s
//                                            (at most 60 s, however slowly a
//                                            busy machine plays): videoWidth
//                                            is WIDTH, no dash.js error event
//   node play.js dash URL WIDTH same|cross across GATE
//                                            a stream whose picture size
//                                            changes: once playing, the file
//                                            GATE is made (a publisher held
//                                            before the change goes on); the
//                                            play goes on until videoWidth,
//                                            another at the start, is WIDTH,
//                                            then 3 s more (at most 90 s in
//                                            all); currentTime advances by at
//                                            least 60% of the wall time
//                                            played, no dash.js error event
//   node play.js dash URL WIDTH same|cross through GATE [READY]
//                                            a stream whose picture size
//                                            changes, judged by the pictures
//                                            dash.js presents: once the page
//                                            has loaded (dash.js has asked
//                                            for the MPD) the file READY is
//                                            made, once playing the file GATE
//                                            (each lets a held publisher go
//                                            on); the play goes on until the
//                                            pictures presented WIDTH wide
//                                            (other ones before them, none
//                                            after) span 3 s of media (at
//                                            most 180 s), no dash.js error
//                                            event
//   node play.js dash URL - same|cross watch PLAYING ENDED
//                                            a stream watched to its end:
//                                            once playing, the file PLAYING
//                                            is made; the play goes on until
//                                            the file ENDED exists (the
//                                            publisher has left) and the
//                                            video has not advanced for 4 s
//                                            (at most 240 s in all). Reports
//                                            the widths played in turn, the
//                                            longest time currentTime stood
//                                            still before ENDED, the last
//                                            currentTime, and the dash.js
//                                            errors and failed requests
//                                            before ENDED; passes when it
//                                            played (the caller judges)
//   node play.js dash URL - same|cross watch PLAYING ENDED READY START
//                                            the same, begun on the caller's
//                                            word: once the page has loaded
//                                            the file READY is made, and
//                                            dash.js opens the MPD once the
//                                            file START exists (at most 300 s
//                                            later), so that a busy machine's
//                                            slow browser start does not
//                                            decide when the play begins
//   node play.js preflight URL               a cross-origin fetch with its own
//                                            header (so preflighted) reads URL
//   node play.js mjpeg URL same              an <img> shows the MJPEG answer;
//                                            the picture number its grey
//                                            stripes carry (see below) goes
//                                            with the wall clock within 20%
//                                            over 10 s
//
// The page is served by the harness: at the daemon's own origin ("same",
// through request interception) or by a small server of its own on another
// loopback port ("cross").
// MJPEG pictures carry their number N (25 a second) as three grey stripes of
// 32 pixels, least significant first, each 16 * digit + 8 for the base-16
// digits of N.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const puppeteer = require('puppeteer-core');

const PLAY_MS = 10000;
const ADVANCE_S = 8;
const ADVANCE_MS = 60000;
const ACROSS_MS = 90000;
const WATCH_MS = 240000;
const DRAINED_MS = 4000;
const AFTER_CHANGE_MS = 3000;
const THROUGH_MS = 180000;
const START_MS = 60000;
const BEGIN_MS = 300000;
const WARM_UP_MS = 3000;
const MJPEG_RATE = 25;

function fail(message) {
  console.log(JSON.stringify({ error: message }));
  process.exit(2);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(page, expression, ms, what) {
  try {
    await page.waitForFunction(expression, { timeout: ms, polling: 200 });
  } catch (e) {
    const report = await page.evaluate(() => window.report).catch(() => null);
    throw new Error(`${what} within ${ms} ms: ${JSON.stringify(report)}`);
  }
}

function pageFor(mode, url, deferred) {
  if (mode === 'dash') {
    return `<!DOCTYPE html><html><body>
<video id="v" muted autoplay playsinline></video>
<script src="/__harness/dash.all.min.js"></script>
<script>
window.report = { errors: [] };
const player = dashjs.MediaPlayer().create();
player.on(dashjs.MediaPlayer.events.ERROR, (e) => {
  window.report.errors.push(JSON.stringify(e.error !== undefined ? e.error : e).slice(0, 400));
});
window.begin = () => player.initialize(document.getElementById('v'), ${JSON.stringify(url)}, true);
${deferred ? '' : 'window.begin();'}
</script></body></html>`;
  }
  if (mode === 'mjpeg') {
    return `<!DOCTYPE html><html><body>
<img id="i" crossorigin="anonymous" src=${JSON.stringify(url)}>
<canvas id="c" width="96" height="32"></canvas>
<script>
window.report = { errors: [] };
window.pictureNumber = () => {
  const img = document.getElementById('i');
  if (!img.complete && img.naturalWidth === 0) return -1;
  const context = document.getElementById('c').getContext('2d');
  context.drawImage(img, 0, 0, 96, 32);
  let n = 0;
  for (let stripe = 2; stripe >= 0; stripe--) {
    const grey = context.getImageData(stripe * 32 + 16, 16, 1, 1).data[1];
    n = n * 16 + Math.max(0, Math.min(15, Math.floor(grey / 16)));
  }
  return n;
};
</script></body></html>`;
  }
  return `<!DOCTYPE html><html><body><script>window.report = { errors: [] };</script></body></html>`;
}

async function main() {
  const [mode, url, third, fourth, fifth, sixth, seventh, eighth, ninth] = process.argv.slice(2);
  const across = mode === 'dash' && fifth === 'across';
  const watch = mode === 'dash' && fifth === 'watch';
  if (across && !sixth) fail('usage: play.js dash URL WIDTH same|cross across GATE');
  const through = mode === 'dash' && fifth === 'through';
  if (through && !sixth) fail('usage: play.js dash URL WIDTH same|cross through GATE [READY]');
  if (watch && (!seventh || (eighth && !ninth))) fail('usage: play.js dash URL - same|cross watch PLAYING ENDED [READY START]');
  const deferred = watch && Boolean(ninth);
  if (!['dash', 'preflight', 'mjpeg'].includes(mode) || !url) fail('usage: play.js dash|preflight|mjpeg URL ...');
  const origin = mode === 'dash' ? fourth : mode === 'mjpeg' ? third : 'cross';
  const daemonOrigin = new URL(url).origin;
  const dashScript = path.join(__dirname, 'node_modules', 'dashjs', 'dist', 'modern', 'umd', 'dash.all.min.js');
  const html = pageFor(mode, url, deferred);
  // "cross": the page comes from a server of the harness on another
  // loopback port (another origin; a loopback page may reach the daemon on
  // loopback without Chromium's local network checks).
  let server = null;
  let pageOrigin = daemonOrigin;
  if (origin !== 'same') {
    server = http.createServer((request, response) => {
      if (request.url === '/__harness/page.html') {
        response.writeHead(200, { 'Content-Type': 'text/html' });
        response.end(html);
      } else if (request.url === '/__harness/dash.all.min.js') {
        response.writeHead(200, { 'Content-Type': 'text/javascript' });
        response.end(fs.readFileSync(dashScript));
      } else {
        response.writeHead(404);
        response.end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    pageOrigin = `http://127.0.0.1:${server.address().port}`;
  }
  const pageUrl = `${pageOrigin}/__harness/page.html`;

  const browser = await puppeteer.launch({
    executablePath: process.env.TAVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio', '--disable-gpu',
      '--disable-dev-shm-usage'],
  });
  const result = { mode, url, origin };
  let passed = false;
  try {
    const page = await browser.newPage();
    const preflights = [];
    // Requests answered with an error, while the stream is published.
    const failedRequests = [];
    page.on('response', (response) => {
      if (response.status() >= 400 && !response.url().endsWith('/favicon.ico') && !(watch && fs.existsSync(seventh)))
        failedRequests.push(`${response.status()} ${response.url()}`);
    });
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const requested = request.url();
      if (server === null && requested === pageUrl) {
        request.respond({ status: 200, contentType: 'text/html', body: html });
      } else if (server === null && requested === `${pageOrigin}/__harness/dash.all.min.js`) {
        request.respond({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(dashScript) });
      } else {
        if (request.method() === 'OPTIONS') preflights.push(requested);
        request.continue();
      }
    });
    // Preflights go straight to the network in Chromium: watch the network.
    const client = await page.createCDPSession();
    await client.send('Network.enable');
    client.on('Network.requestWillBeSent', (e) => {
      if (e.request.method === 'OPTIONS') preflights.push(e.request.url);
    });
    await page.goto(pageUrl, { waitUntil: 'load', timeout: through ? THROUGH_MS : START_MS });
    if (through && seventh) fs.writeFileSync(seventh, '');
    if (deferred) {
      fs.writeFileSync(eighth, '');
      const asked = Date.now();
      while (!fs.existsSync(ninth)) {
        if (Date.now() - asked > BEGIN_MS) throw new Error(`no ${ninth} within ${BEGIN_MS} ms`);
        await sleep(100);
      }
      await page.evaluate(() => window.begin());
    }

    if (mode === 'dash') {
      const width = Number(third);
      await waitFor(page, () => document.getElementById('v').currentTime > 0.5, through ? THROUGH_MS : START_MS,
        'no playing video');
      if (through) {
        // Every picture the element presents, by its own size and media
        // time: how far the play went at the new size is told by the
        // pictures, however slowly a busy machine plays them.
        const watching = await page.evaluate((wanted) => {
          const v = document.getElementById('v');
          if (typeof v.requestVideoFrameCallback !== 'function') return false;
          const seen = window.seen = { firstWidth: 0, before: 0, at: 0, from: null, to: null, other: 0 };
          const onFrame = (now, frame) => {
            if (seen.firstWidth === 0) seen.firstWidth = frame.width;
            if (frame.width === wanted) {
              seen.at++;
              if (seen.from === null) seen.from = frame.mediaTime;
              seen.to = frame.mediaTime;
            } else if (seen.from === null) {
              seen.before++;
            } else {
              seen.other++;  // an old picture after a new one
            }
            v.requestVideoFrameCallback(onFrame);
          };
          v.requestVideoFrameCallback(onFrame);
          return true;
        }, width);
        if (!watching) throw new Error('no requestVideoFrameCallback');
        const begin = Date.now();
        fs.writeFileSync(sixth, '');
        const span = AFTER_CHANGE_MS / 1000;
        let timedOut = false;
        try {
          await page.waitForFunction((s) => window.report.errors.length > 0 ||
            (window.seen.from !== null && window.seen.to - window.seen.from >= s), { timeout: THROUGH_MS, polling: 200 }, span);
        } catch (e) {
          timedOut = true;
        }
        const state = await page.evaluate(() => {
          const v = document.getElementById('v');
          return { seen: window.seen, videoWidth: v.videoWidth, errors: window.report.errors };
        });
        const seen = state.seen;
        Object.assign(result, { fromWidth: seen.firstWidth, videoWidth: state.videoWidth, before: seen.before,
          atWidth: seen.at, otherAfter: seen.other, from: seen.from, to: seen.to, wall: (Date.now() - begin) / 1000,
          timedOut, errors: state.errors });
        passed = seen.firstWidth !== 0 && seen.firstWidth !== width && seen.before > 0 && seen.from !== null &&
          seen.to - seen.from >= span && seen.other === 0 && state.errors.length === 0;
      } else if (watch) {
        const state = () => page.evaluate(() => {
          const v = document.getElementById('v');
          return { currentTime: v.currentTime, videoWidth: v.videoWidth, errors: window.report.errors.length };
        });
        fs.writeFileSync(sixth, '');
        const begin = Date.now();
        let last = await state();
        let advancedAt = begin;
        let endedAt = null;
        let errorsBeforeEnd = last.errors;
        const widths = [];
        let longestStall = { ms: 0, at: last.currentTime };
        while (Date.now() - begin < WATCH_MS) {
          await sleep(250);
          const now = await state();
          const at = Date.now();
          if (endedAt === null && fs.existsSync(seventh)) endedAt = at;
          if (endedAt === null) errorsBeforeEnd = now.errors;
          if (now.videoWidth > 0 && (widths.length === 0 || widths[widths.length - 1] !== now.videoWidth))
            widths.push(now.videoWidth);
          if (now.currentTime > last.currentTime) {
            advancedAt = at;
          } else if (endedAt === null && at - advancedAt > longestStall.ms) {
            longestStall = { ms: at - advancedAt, at: now.currentTime };
          }
          last = now;
          if (endedAt !== null && at - advancedAt >= DRAINED_MS) break;
        }
        Object.assign(result, { widths: widths.join(','), longestStallMs: longestStall.ms,
          stallAt: longestStall.at, lastTime: last.currentTime, ended: endedAt !== null,
          errorsBeforeEnd, failedRequests: failedRequests.slice(0, 20),
          failedRequestCount: failedRequests.length });
        passed = true;
      } else if (across) {
        const state = () => page.evaluate(() => {
          const v = document.getElementById('v');
          return { currentTime: v.currentTime, videoWidth: v.videoWidth, errors: window.report.errors };
        });
        const begin = Date.now();
        const start = await state();
        fs.writeFileSync(sixth, '');
        let changedAt = null;
        let now = start;
        while (Date.now() - begin < ACROSS_MS && (changedAt === null || Date.now() - changedAt < AFTER_CHANGE_MS)) {
          await sleep(250);
          now = await state();
          if (changedAt === null && now.videoWidth === width) changedAt = Date.now();
        }
        const wall = (Date.now() - begin) / 1000;
        Object.assign(result, { fromWidth: start.videoWidth, videoWidth: now.videoWidth, wall,
          advanced: now.currentTime - start.currentTime, errors: now.errors });
        passed = start.videoWidth !== width && now.videoWidth === width && result.advanced >= 0.6 * wall &&
          now.errors.length === 0;
      } else {
        // The start-up (first buffering, a live player finding its place) is
        // not measured.
        await sleep(WARM_UP_MS);
        const first = await page.evaluate(() => document.getElementById('v').currentTime);
        const begin = Date.now();
        try {
          await page.waitForFunction((from, need) => window.report.errors.length > 0 ||
            document.getElementById('v').currentTime - from >= need, { timeout: ADVANCE_MS, polling: 200 },
          first, ADVANCE_S);
        } catch (e) {
          // Judged below by how far it came.
        }
        const state = await page.evaluate(() => {
          const v = document.getElementById('v');
          return { currentTime: v.currentTime, videoWidth: v.videoWidth, errors: window.report.errors };
        });
        Object.assign(result, { advanced: state.currentTime - first, wall: (Date.now() - begin) / 1000,
          videoWidth: state.videoWidth, errors: state.errors });
        passed = result.advanced >= ADVANCE_S && state.videoWidth === width && state.errors.length === 0;
      }
    } else if (mode === 'preflight') {
      const answer = await page.evaluate(async (target) => {
        try {
          const response = await fetch(target, { headers: { 'X-Auth-Token': 'token' } });
          return { status: response.status, body: (await response.text()).slice(0, 200) };
        } catch (e) {
          return { status: 0, body: String(e) };
        }
      }, url);
      Object.assign(result, answer, { preflights });
      passed = answer.status === 200 && answer.body.includes('<MPD') && preflights.length > 0;
    } else {
      await waitFor(page, () => window.pictureNumber() >= 0, START_MS, 'no picture');
      const samples = [];
      const begin = Date.now();
      while (Date.now() - begin < PLAY_MS) {
        samples.push([Date.now() - begin, await page.evaluate(() => window.pictureNumber())]);
        await sleep(250);
      }
      const wall = samples[samples.length - 1][0] - samples[0][0];
      const media = ((samples[samples.length - 1][1] - samples[0][1]) * 1000) / MJPEG_RATE;
      Object.assign(result, { wallMs: wall, mediaMs: media, first: samples[0], last: samples[samples.length - 1] });
      passed = media >= wall * 0.8 && media <= wall * 1.2;
    }
  } catch (e) {
    result.error = String(e && e.message ? e.message : e);
  } finally {
    await browser.close();
    if (server !== null) server.close();
  }
  result.passed = passed;
  console.log(JSON.stringify(result));
  process.exit(passed ? 0 : 1);
}

main().catch((e) => fail(String(e && e.stack ? e.stack : e)));
