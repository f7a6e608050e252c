// Worker of the texture build: paints the files it is sent and encodes them as WebP.
import { parentPort } from 'node:worker_threads';
import { writeFileSync } from 'node:fs';
import sharp from 'sharp';
import { TEXTURE_FILES, texturePixels } from './generator';
import { WEBP_QUALITY } from './quality';

parentPort!.on('message', async (job: { name: string; path: string }) => {
  try {
    const spec = TEXTURE_FILES.find((file) => file.name === job.name);
    if (!spec) throw new Error(`unknown texture ${job.name}`);
    const pixels = texturePixels(spec);
    const webp = await sharp(pixels, { raw: { width: spec.width, height: spec.height, channels: 3 } })
      .webp({ quality: WEBP_QUALITY[spec.kind], effort: 4 })
      .toBuffer();
    writeFileSync(job.path, webp);
    parentPort!.postMessage({ name: job.name, error: null });
  } catch (error) {
    parentPort!.postMessage({ name: job.name, error: String(error) });
  }
});
