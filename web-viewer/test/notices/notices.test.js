import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { linkedPackages } from '../../../scripts/third-party-notices.mjs';

const root = process.env.PARLOWIND_SOURCE_ROOT ?? process.cwd();
const binDir = process.env.PARLOWIND_BIN_DIR ?? join(root, 'build/dev/bin');
const index = JSON.parse(readFileSync(join(root, 'licenses/index.json'), 'utf8'));
const notices = readFileSync(join(root, 'THIRD_PARTY_NOTICES.md'), 'utf8');

test('every library a built program links has its notice (scripts/third-party-notices.mjs renews them)', () => {
  const covered = new Set(index.components.flatMap((c) => c.packages));
  const programs = ['parlowind_signaling', 'parlowind_host'].map((p) => join(binDir, p)).filter((p) => existsSync(p));
  assert.ok(programs.some((p) => p.endsWith('parlowind_signaling')), `no parlowind_signaling in ${binDir}`);
  for (const program of programs) {
    const missing = [...linkedPackages(program)].filter((p) => !covered.has(p));
    assert.deepEqual(missing, [], `${program} links packages without a notice`);
  }
});

test('each component has its copyright text and a summary; the system licences it names are there too', () => {
  assert.ok(index.components.length > 0);
  for (const c of index.components) {
    const text = readFileSync(join(root, 'licenses', c.file), 'utf8');
    assert.ok(text.length > 0, c.name);
    assert.ok(notices.includes(`## ${c.name} `), `${c.name} in THIRD_PARTY_NOTICES.md`);
    for (const m of text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9.+-]*[A-Za-z0-9+-])/g)) {
      assert.ok(existsSync(join(root, 'licenses', `common-${m[1]}.txt`)) || !existsSync(`/usr/share/common-licenses/${m[1]}`), `${c.name}: ${m[1]}`);
    }
  }
});
