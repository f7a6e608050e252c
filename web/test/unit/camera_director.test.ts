// CameraDirector: cuts, dissolves and camera moves over an injected clock.
import { beforeEach, describe, expect, it } from 'vitest';
import { CameraDirector, easings, transitionDurations } from '../../src/studio/studio';
import type { CameraPose, Shot, StudioDefinition } from '../../src/lib/types';
import { testStudio } from '../support/fixtures';

/** A clock the test moves by hand. */
class Clock {
  t = 1000;
  now = () => this.t;
  advance(ms: number): void {
    this.t += ms;
  }
}

let clock: Clock;
let studio: StudioDefinition;
let director: CameraDirector;
let done: string[];

function make(initial?: string | null, definition: StudioDefinition = studio): CameraDirector {
  const created = new CameraDirector(definition, clock.now, initial);
  created.onDone = (camera) => done.push(camera);
  return created;
}

const pose = (id: string): CameraPose => studio.cameras.find((camera) => camera.id === id)!.pose;

beforeEach(() => {
  clock = new Clock();
  studio = testStudio(); // cameras wide, balanced, closeup
  done = [];
  director = make('wide');
});

describe('construction and lookups', () => {
  it.each([
    ['a known camera', 'closeup', 'closeup'],
    ['an unknown camera', 'nowhere', 'wide'],
    ['an empty id', '', 'wide'],
    ['no id', undefined, 'wide'],
    ['null', null, 'wide'],
  ])('starts on the initial camera when it is %s, else the first', (_name, initial, expected) => {
    const created = new CameraDirector(studio, clock.now, initial);
    expect(created.active).toBe(expected);
    expect(created.tr).toBeNull();
    expect(created.easing).toBe('smooth');
    expect(created.busy()).toBe(false);
    expect(() => created.onDone('wide')).not.toThrow();
  });

  it('names "balanced" as the safe camera when the studio has it, else the first camera', () => {
    expect(director.safe()).toBe('balanced');
    const without = testStudio();
    without.cameras = without.cameras.filter((camera) => camera.id !== 'balanced');
    expect(make(null, without).safe()).toBe('wide');
  });

  it('picks only non-empty ids of the studio\'s cameras', () => {
    expect(director.pick('closeup')).toBe('closeup');
    expect(director.pick('nowhere')).toBeUndefined();
    expect(director.pick('')).toBeUndefined();
    expect(director.pick(null)).toBeUndefined();
  });

  it('gives a camera\'s pose', () => {
    expect(director.pose('balanced')).toEqual(pose('balanced'));
  });
});

describe('durations', () => {
  it('has the default and limits per kind', () => {
    expect(transitionDurations).toEqual({
      dissolve: { default: 500, lowest: 100, highest: 600 },
      track: { default: 2500, lowest: 500, highest: 8000 },
    });
  });

  it.each([
    ['dissolve', 50, 100],
    ['dissolve', undefined, 500],
    ['dissolve', null, 500],
    ['dissolve', 300, 300],
    ['dissolve', 5000, 600],
    ['track', 100, 500],
    ['track', undefined, 2500],
    ['track', 4000, 4000],
    ['track', 20000, 8000],
  ] as ['dissolve' | 'track', number | null | undefined, number][])('%s with ms %s runs %s ms', (kind, ms, expected) => {
    const shot: Shot = ms === undefined ? { kind, camera: 'closeup' } : { kind, camera: 'closeup', ms };
    expect(director.request(shot)).toBe('ok');
    expect(director.tr?.ms).toBe(expected);
    clock.advance(expected - 1);
    director.frame();
    expect(director.busy()).toBe(true);
    expect(done).toEqual([]);
    clock.advance(1);
    director.frame();
    expect(director.busy()).toBe(false);
    expect(director.active).toBe('closeup');
    expect(done).toEqual(['closeup']);
  });
});

describe('requests', () => {
  it.each([
    [{ kind: 'cut', camera: 'nowhere' }, 'ignored: unknown camera'],
    [{ kind: 'dissolve', camera: 'nowhere' }, 'ignored: unknown camera'],
    [{ kind: 'track', camera: '' }, 'ignored: unknown camera'],
    [{ kind: 'dissolve', camera: 'wide' }, 'ignored: already active'],
    [{ kind: 'track', camera: 'wide' }, 'ignored: already active'],
    [{ kind: 'cut', camera: 'wide' }, 'ok'],
    [{ kind: 'cut', camera: 'closeup' }, 'ok'],
  ] as [Shot, string][])('%o on an idle director answers %s', (shot, expected) => {
    expect(director.request(shot)).toBe(expected);
    expect(director.busy()).toBe(false);
  });

  it('cuts at once', () => {
    expect(director.request({ kind: 'cut', camera: 'closeup' })).toBe('ok');
    expect(director.active).toBe('closeup');
    expect(director.frame()).toEqual({ pose: pose('closeup') });
    expect(done).toEqual([]);
  });

  it('treats any other kind as a camera move', () => {
    const odd = { kind: 'orbit', camera: 'closeup' } as unknown as Shot;
    expect(director.request(odd)).toBe('ok');
    expect(director.tr?.kind).toBe('track');
    expect(director.tr?.ms).toBe(2500);
  });

  it('records the start, duration, copied start pose and target of a transition', () => {
    clock.advance(250);
    expect(director.request({ kind: 'track', camera: 'balanced', ms: 1000 })).toBe('ok');
    expect(director.tr).toEqual({ kind: 'track', start: 1250, ms: 1000, fromPose: pose('wide'), toCam: 'balanced' });
    expect(director.tr?.fromPose).not.toBe(pose('wide'));
    expect(director.tr?.fromPose.position).not.toBe(pose('wide').position);
  });

  it('keeps a request during a camera move as pending, naming the move, and lets a cut through', () => {
    director.request({ kind: 'track', camera: 'balanced' });
    clock.advance(1000);
    expect(director.request({ kind: 'dissolve', camera: 'closeup' })).toBe('queued: track in progress');
    expect(director.pending).toEqual({ kind: 'dissolve', camera: 'closeup' });
    expect(director.heading()).toBe('balanced');
    expect(director.request({ kind: 'cut', camera: 'closeup' })).toBe('ok');
    expect(director.busy()).toBe(false);
    expect(director.pending).toBeNull();
    expect(director.active).toBe('closeup');
    clock.advance(5000);
    director.frame();
    expect(done).toEqual([]);
    expect(director.busy()).toBe(false);
  });

  it('keeps only the newest request during a dissolve, naming the dissolve', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    expect(director.request({ kind: 'track', camera: 'closeup' })).toBe('queued: dissolve in progress');
    expect(director.request({ kind: 'dissolve', camera: 'wide', ms: 300 })).toBe('queued: dissolve in progress');
    expect(director.pending).toEqual({ kind: 'dissolve', camera: 'wide', ms: 300 });
    expect(director.tr?.toCam).toBe('balanced');
  });

  it('drops a request for an unknown camera during a transition and keeps the pending one', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    director.request({ kind: 'track', camera: 'closeup' });
    expect(director.request({ kind: 'dissolve', camera: 'nowhere' })).toBe('ignored: unknown camera');
    expect(director.pending).toEqual({ kind: 'track', camera: 'closeup' });
  });

  it('starts the pending request when the transition ends, after its done callback', () => {
    director.request({ kind: 'dissolve', camera: 'balanced', ms: 200 });
    clock.advance(50);
    director.request({ kind: 'track', camera: 'closeup', ms: 1000 });
    clock.advance(150);
    director.frame();
    expect(done).toEqual(['balanced']);
    expect(director.pending).toBeNull();
    expect(director.tr).toEqual({ kind: 'track', start: 1200, ms: 1000, fromPose: pose('balanced'), toCam: 'closeup' });
    clock.advance(1000);
    expect(director.frame()).toEqual({ pose: pose('closeup') });
    expect(done).toEqual(['balanced', 'closeup']);
  });

  it('drops a pending request for the camera the transition ended on', () => {
    director.request({ kind: 'track', camera: 'balanced', ms: 500 });
    director.request({ kind: 'dissolve', camera: 'balanced' });
    clock.advance(500);
    director.frame();
    expect(director.busy()).toBe(false);
    expect(director.pending).toBeNull();
    expect(director.active).toBe('balanced');
    expect(done).toEqual(['balanced']);
  });

  it('cancels a running transition on a cut to the camera on air, without the done callback', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    expect(director.request({ kind: 'cut', camera: 'wide' })).toBe('ok');
    expect(director.busy()).toBe(false);
    expect(director.active).toBe('wide');
    clock.advance(1000);
    expect(director.frame()).toEqual({ pose: pose('wide') });
    expect(done).toEqual([]);
  });

  it('does not cancel a transition on a cut to an unknown camera', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    expect(director.request({ kind: 'cut', camera: 'nowhere' })).toBe('ignored: unknown camera');
    expect(director.busy()).toBe(true);
  });

  it('first finishes a transition whose time is up, then handles the request as idle', () => {
    director.request({ kind: 'dissolve', camera: 'balanced', ms: 200 });
    clock.advance(300);
    expect(director.request({ kind: 'dissolve', camera: 'closeup' })).toBe('ok');
    expect(done).toEqual(['balanced']);
    expect(director.tr?.fromPose).toEqual(pose('balanced'));
    expect(director.active).toBe('balanced');
    expect(director.heading()).toBe('closeup');
  });

  it('answers already active for the target of a transition that has just ended', () => {
    director.request({ kind: 'track', camera: 'balanced', ms: 500 });
    clock.advance(500);
    expect(director.request({ kind: 'track', camera: 'balanced' })).toBe('ignored: already active');
    expect(done).toEqual(['balanced']);
  });
});

describe('active and heading', () => {
  it('keeps the old camera on air during a dissolve and heads for the new one', () => {
    director.request({ kind: 'dissolve', camera: 'closeup' });
    expect(director.active).toBe('wide');
    expect(director.heading()).toBe('closeup');
    expect(director.busy()).toBe(true);
    clock.advance(500);
    director.frame();
    expect(director.active).toBe('closeup');
    expect(director.heading()).toBe('closeup');
    expect(director.busy()).toBe(false);
  });

  it('heads for the camera on air when idle', () => {
    expect(director.heading()).toBe('wide');
  });
});

describe('frames', () => {
  it('shows the active camera\'s pose when idle', () => {
    expect(director.frame()).toEqual({ pose: pose('wide') });
  });

  it.each([
    [0, 0],
    [125, 0.0625],
    [250, 0.5],
    [375, 0.9375],
  ])('dissolve of 500 ms at %s ms mixes %s (smooth)', (elapsed, mix) => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    clock.advance(elapsed);
    const view = director.frame();
    expect(view.pose).toEqual(pose('balanced'));
    expect(view.from).toEqual(pose('wide'));
    expect(view.mix).toBeCloseTo(mix, 12);
  });

  it('ends a dissolve with the target pose alone', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    clock.advance(500);
    expect(director.frame()).toEqual({ pose: pose('balanced') });
  });

  it.each([
    ['smooth', 0.5, 0.5],
    ['snappy', 0.5, 0.875],
    ['linear', 0.5, 0.5],
    ['smooth', 0.25, 0.0625],
    ['snappy', 0.25, 0.578125],
    ['linear', 0.25, 0.25],
  ] as ['smooth' | 'snappy' | 'linear', number, number][])(
    'a camera move with %s easing at progress %s is %s of the way',
    (easing, progress, share) => {
      director.easing = easing;
      director.request({ kind: 'track', camera: 'balanced', ms: 2000 });
      clock.advance(2000 * progress);
      const view = director.frame();
      const from = pose('wide');
      const to = pose('balanced');
      const expected = (a: number[], b: number[]) => a.map((value, i) => value + (b[i] - value) * share);
      expect(view.from).toBeUndefined();
      expect(view.mix).toBeUndefined();
      expected(from.position, to.position).forEach((value, i) => expect(view.pose.position[i]).toBeCloseTo(value, 12));
      expected(from.target, to.target).forEach((value, i) => expect(view.pose.target[i]).toBeCloseTo(value, 12));
      expect(view.pose.fov).toBeCloseTo(from.fov + (to.fov - from.fov) * share, 12);
    },
  );

  it('gives the midpoint pose halfway through a smooth move', () => {
    director.request({ kind: 'track', camera: 'closeup', ms: 1000 });
    clock.advance(500);
    // wide (0, 1.6, 4) → closeup (1, 1.6, 0); targets (0, 1.2, -3) → (0.9, 1.5, -2.6); fov 50 → 30.
    const view = director.frame();
    expect(view.pose.position[0]).toBeCloseTo(0.5, 12);
    expect(view.pose.position[1]).toBeCloseTo(1.6, 12);
    expect(view.pose.position[2]).toBeCloseTo(2, 12);
    expect(view.pose.target[0]).toBeCloseTo(0.45, 12);
    expect(view.pose.target[1]).toBeCloseTo(1.35, 12);
    expect(view.pose.target[2]).toBeCloseTo(-2.8, 12);
    expect(view.pose.fov).toBeCloseTo(40, 12);
  });

  it('keeps the field of view constant on a move between equal fields of view', () => {
    const same = testStudio();
    same.cameras[2].pose.fov = same.cameras[0].pose.fov;
    const local = make('wide', same);
    local.request({ kind: 'track', camera: 'closeup', ms: 1000 });
    for (const step of [0, 100, 333, 500, 900, 999]) {
      clock.t = 1000 + step;
      expect(local.frame().pose.fov).toBe(50);
    }
  });

  it('starts a move from where it began and ends at the target pose', () => {
    director.request({ kind: 'track', camera: 'balanced', ms: 1000 });
    expect(director.frame().pose).toEqual(pose('wide'));
    clock.advance(1000);
    expect(director.frame()).toEqual({ pose: pose('balanced') });
  });

  it('applies a new easing from the next frame, also mid-transition', () => {
    director.request({ kind: 'dissolve', camera: 'balanced' });
    clock.advance(250);
    expect(director.frame().mix).toBeCloseTo(0.5, 12);
    director.easing = 'snappy';
    expect(director.frame().mix).toBeCloseTo(0.875, 12);
    director.easing = 'linear';
    expect(director.frame().mix).toBeCloseTo(0.5, 12);
  });

  it('calls the done callback exactly once per transition', () => {
    director.request({ kind: 'track', camera: 'closeup', ms: 600 });
    clock.advance(600);
    director.frame();
    director.frame();
    director.settle();
    director.request({ kind: 'cut', camera: 'closeup' });
    expect(done).toEqual(['closeup']);
  });

  it('has cleared the transition when the done callback runs', () => {
    const seen: [boolean, string][] = [];
    director.onDone = (camera) => seen.push([director.busy(), camera + '/' + director.active]);
    director.request({ kind: 'dissolve', camera: 'closeup' });
    clock.advance(600);
    director.settle();
    expect(seen).toEqual([[false, 'closeup/closeup']]);
  });

  it('lets the done callback start the next transition', () => {
    director.onDone = (camera) => {
      done.push(camera);
      if (camera === 'balanced') director.request({ kind: 'dissolve', camera: 'closeup', ms: 100 });
    };
    director.request({ kind: 'dissolve', camera: 'balanced', ms: 100 });
    clock.advance(100);
    director.frame();
    expect(director.heading()).toBe('closeup');
    clock.advance(100);
    director.frame();
    expect(done).toEqual(['balanced', 'closeup']);
  });
});

describe('easings', () => {
  it.each([
    ['smooth', [0, 0.25, 0.5, 0.75, 1], [0, 0.0625, 0.5, 0.9375, 1]],
    ['snappy', [0, 0.25, 0.5, 0.75, 1], [0, 0.578125, 0.875, 0.984375, 1]],
    ['linear', [0, 0.25, 0.5, 0.75, 1], [0, 0.25, 0.5, 0.75, 1]],
  ] as ['smooth' | 'snappy' | 'linear', number[], number[]][])('%s', (name, inputs, outputs) => {
    inputs.forEach((t, i) => expect(easings[name](t)).toBeCloseTo(outputs[i], 12));
  });
});
