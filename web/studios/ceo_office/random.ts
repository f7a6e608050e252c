// The scene's one source of random choices: a linear congruential generator. Every build starts it
// afresh at the same seed and draws in a fixed order, so every build places everything identically.

export const SEED = 1057;

export class Lcg {
  private state: number;

  constructor(seed = SEED) {
    this.state = seed >>> 0;
  }

  /** The next draw in [0, 1). */
  next(): number {
    // Math.imul keeps the low 32 bits of the product, which is all that survives modulo 2³².
    this.state = (Math.imul(1664525, this.state) + 1013904223) >>> 0;
    return this.state / 4294967296;
  }
}
