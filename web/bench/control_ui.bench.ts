// Control UI responsiveness in chromium while both previews stream: the output preview gets a
// 1280 × 720 RGBA message on its channel every 33 ms, and the Presenter tab's cut-out preview
// polls presenter packets (1280 × 720 colour, 256 × 144 mask) every 66 ms. Measured per poll, on
// the page's clock: from the poll's first command to the end of the task that follows its last
// reply, with a forced style and layout pass there (the poll's refresh plus the page's render
// of what it changed, including every preview draw that ran in between). Goal: < 8 ms. The same
// polls are timed first with both previews idle, for comparison in the same run; long tasks
// (50 ms or more) are counted in each phase, and the renderer's CPU share is read from the
// browser (on a loaded machine the page's clock also counts time other processes held the core).
//
// The poll's commands and the packets are answered inside the page (no round trip to the test
// process), as a fast backend would. Run: npm run bench:control (needs a build).
// Results: printed, and kept in test-artifacts/bench/control-ui-chromium.json.
import { mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { pageSuite } from '../test/support/page_harness';
import { brainStatus, camera, controlShell, snapshot, source } from '../test/support/control_backend';
import { directorOff } from '../test/support/fixtures';

const POLLS = Number(process.env.BRINDLECAST_BENCH_POLLS ?? 20);
const suite = pageSuite();

/** What the page measures in one phase. */
interface PhaseResult {
  seconds: number;
  polls: number;
  median_ms: number;
  p90_ms: number;
  max_ms: number;
  preview_messages_per_s: number;
  cutout_pictures_per_s: number;
  long_tasks: number;
  long_task_ms_per_s: number;
}

describe('control UI in chromium with both previews streaming', () => {
  it('times a poll’s refresh and render', async () => {
    const live = camera({ output_active: true, output_fps: 30, backend: { state: 'connected', detail: '', frames_pushed: 900, frames_dropped: 0 } });
    const snap = snapshot({
      roles: { presenter: 'cam', display: 'screen' },
      sources: [
        source({ id: 'cam', kind: { type: 'webcam', device_id: 'cam-1' } }),
        source({ id: 'screen', kind: { type: 'display', display_id: 1 } }),
        source({ id: 'renderer', kind: { type: 'renderer' } }),
      ],
      cameras: [live],
    });
    const shell = controlShell(snap).reply('start_camera', null);
    const page = await suite.open(shell, '/index.html');
    await page.locator('[data-testid="main-screen"], [data-testid="onboarding"]').first().waitFor();
    if (await page.getByTestId('onboarding').count()) await page.getByRole('button', { name: 'Skip for now' }).click();
    await page.getByTestId('main-screen').waitFor();
    await page.getByTestId('splash').waitFor({ state: 'detached' });
    const start = await shell.waitForCall('preview_start');
    const channel = (start.args as { onFrame: { __channel__: number } }).onFrame.__channel__;
    await page.getByRole('tab', { name: 'Presenter' }).click();
    await page.getByTestId('cutout').waitFor();

    // BRINDLECAST_BENCH_PROFILE=1: a CPU profile of the page over both phases, its functions with
    // the most self time printed and the profile kept beside the results (open it in DevTools).
    const profiling = process.env.BRINDLECAST_BENCH_PROFILE === '1';
    const cdp = profiling ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    await page.evaluate(
      ({ polls, channel, replies }) => {
        const fake = window.__fakeShell!;
        let samples: number[] = [];
        let pollStart: number | null = null;
        let wanted = 0;
        let done: () => void = () => {};
        // The poll's commands, answered here. A poll starts with snapshot; on the Presenter tab
        // it ends with presenter_stats and renderer_stats.
        fake.on('snapshot', () => {
          pollStart = performance.now();
          return replies.snapshot;
        });
        fake.reply('driver_status', replies.driver);
        fake.reply('director_status', replies.director);
        fake.reply('brain_status', replies.brain);
        fake.reply('overlay_open', false);
        let feedId = 0;
        fake.on('brain_events', () => {
          feedId += 1;
          return [{ id: feedId, ts_ms: Date.now(), kind: 'state', text: `entry ${feedId}` }];
        });
        fake.reply('presenter_stats', { status: 'running', fps: 15, errors_total: 0 });
        fake.on('renderer_stats', () => {
          const began = pollStart;
          if (began !== null) {
            // After the reply the page finishes the poll in microtasks and its components
            // update; this task comes after them.
            setTimeout(() => {
              void document.body.getBoundingClientRect().height;
              samples.push(performance.now() - began);
              if (samples.length === wanted) done();
            }, 0);
          }
          pollStart = null;
          return { accepted: 900, rejected: 0, dropped: 0, fps: 30, render_ms: 9, readback_ms: 3, ipc_ms: 1, stalled: false, stall_events: 0, last_error: null };
        });
        // The cut-out preview's packets: 56-byte header, BGRA colour, 8-bit mask; without
        // streaming, the packet of no new picture (header only).
        const [cw, ch, mw, mh] = [1280, 720, 256, 144];
        const packet = new Uint8Array(56 + cw * ch * 4 + mw * mh);
        const head = new DataView(packet.buffer);
        head.setUint32(8, cw, true);
        head.setUint32(12, ch, true);
        head.setUint32(16, mw, true);
        head.setUint32(20, mh, true);
        for (let i = 56; i < packet.length; i += 1) packet[i] = (i * 7) & 255;
        let sequence = 0;
        let streaming = false;
        fake.on('presenter_frame', () => {
          if (!streaming) return new Uint8Array(0);
          sequence += 1;
          head.setBigUint64(32, BigInt(sequence), true);
          return packet;
        });
        // The output preview: one 1280 × 720 message every 33 ms while streaming.
        const message = new Uint8Array(8 + 1280 * 720 * 4);
        new DataView(message.buffer).setUint32(0, 1280, true);
        new DataView(message.buffer).setUint32(4, 720, true);
        for (let i = 8; i < message.length; i += 4) message.set([(i >> 4) & 255, 90, 160, 255], i);
        let previews = 0;
        let sequenceBefore = 0;
        setInterval(() => {
          if (streaming && fake.sendChannel(channel, message)) previews += 1;
        }, 33);
        // Tasks of 50 ms or more (the browser's long tasks) while a phase runs.
        let longTasks: number[] = [];
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longTasks.push(entry.duration);
        }).observe({ entryTypes: ['longtask'] });

        async function phase(stream: boolean): Promise<PhaseResult> {
          streaming = stream;
          previews = 0;
          sequenceBefore = sequence;
          samples = [];
          longTasks = [];
          wanted = polls;
          const finished = new Promise<void>((resolve) => (done = resolve));
          const t0 = performance.now();
          await finished;
          const seconds = (performance.now() - t0) / 1000;
          streaming = false;
          const sorted = [...samples].sort((a, b) => a - b);
          const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
          return {
            seconds,
            polls: sorted.length,
            median_ms: at(0.5),
            p90_ms: at(0.9),
            max_ms: sorted[sorted.length - 1],
            preview_messages_per_s: previews / seconds,
            cutout_pictures_per_s: (sequence - sequenceBefore) / seconds,
            long_tasks: longTasks.length,
            long_task_ms_per_s: longTasks.reduce((a, b) => a + b, 0) / seconds,
          };
        }
        (window as unknown as { __benchPhase: typeof phase }).__benchPhase = phase;
      },
      { polls: POLLS, channel, replies: { snapshot: snap, driver: { state: 'activated', detail: '' }, director: directorOff, brain: brainStatus } },
    );
    // The renderer processes' CPU time over each phase, from the browser: on a loaded machine the
    // page's clock also counts the time other processes held the core, this does not.
    const browserCdp = await page.context().browser()!.newBrowserCDPSession();
    const rendererCpuS = async () => {
      const { processInfo } = (await browserCdp.send('SystemInfo.getProcessInfo')) as { processInfo: { type: string; cpuTime: number }[] };
      return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
    };
    const runPhase = async (stream: boolean) => {
      const cpu0 = await rendererCpuS();
      const r = await page.evaluate((s) => (window as unknown as { __benchPhase: (s: boolean) => Promise<PhaseResult> }).__benchPhase(s), stream);
      const cpu = (await rendererCpuS()) - cpu0;
      // the share of one core the page's renderer took over the phase (everything it did)
      return { ...r, renderer_cpu_share: cpu / r.seconds };
    };
    const report = { idle: await runPhase(false), streaming: await runPhase(true) };
    const folder = fileURLToPath(new URL('../test-artifacts/bench/', import.meta.url));
    mkdirSync(folder, { recursive: true });
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop');
      writeFileSync(`${folder}control-ui-chromium.cpuprofile`, JSON.stringify(profile));
      const self = new Map<string, number>();
      const step = new Map<number, number>();
      profile.samples?.forEach((id, i) => step.set(id, (step.get(id) ?? 0) + (profile.timeDeltas?.[i] ?? 0)));
      for (const node of profile.nodes) {
        const f = node.callFrame;
        const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
        self.set(key, (self.get(key) ?? 0) + (step.get(node.id) ?? 0) / 1000);
      }
      const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
      console.table(top.map(([fn, ms]) => ({ fn, self_ms: Number(ms.toFixed(1)) })));
    }
    const fixed = (r: Record<string, number>) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Number.isInteger(v) ? v : Number(v.toFixed(2))]));
    const result = { goal_ms: 8, idle: fixed(report.idle), streaming: fixed(report.streaming) };
    console.log(JSON.stringify(result));
    writeFileSync(`${folder}control-ui-chromium.json`, JSON.stringify(result, null, 2));
    // What the run must have been to count: every poll timed while both previews streamed.
    expect(report.idle.polls).toBe(POLLS);
    expect(report.streaming.polls).toBe(POLLS);
    expect(report.streaming.preview_messages_per_s).toBeGreaterThan(5);
    expect(report.streaming.cutout_pictures_per_s).toBeGreaterThan(2);
  });
});
