#!/usr/bin/env node
// Writes the licence notices of everything the two programs link or load, from the Debian
// packages' own copyright files:
//   licenses/<source>.txt        the package's copyright file, unchanged
//   licenses/common-<name>.txt   the system licence texts those files refer to
//   licenses/index.json          the list the licence page shows
//   THIRD_PARTY_NOTICES.md       the summary served at /third-party
// Usage: node scripts/third-party-notices.mjs [program ...]
// The programs given (built binaries) add whatever they link; the tables below add what a
// program loads at run time, compiles in from headers, or links before it is built here.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const LIB = '/usr/lib/x86_64-linux-gnu';
const GST = `${LIB}/gstreamer-1.0`;

// Shared objects the host links or loads (GStreamer plugins, the GL driver under Xvfb).
const HOST_FILES = [
  'libgstreamer-1.0.so.0', 'libgstwebrtc-1.0.so.0', 'libgstsdp-1.0.so.0', 'libgstapp-1.0.so.0',
  'libgstrtp-1.0.so.0', 'libnice.so.10', 'libglfw.so.3', 'libGL.so.1', 'libayatana-appindicator3.so.1',
  'libopenh264.so.7', 'libwebrtc_audio_processing.so.1', 'libqrencode.so.4', 'libcurl.so.4',
  'libpulse.so.0', 'libopus.so.0', 'libxcb.so.1', 'libxcb-randr.so.0', 'libxcb-shm.so.0',
  'libxcb-composite.so.0', 'libxcb-damage.so.0', 'libxcb-xfixes.so.0', 'libxcb-ewmh.so.2',
  'libxcb-icccm.so.4', 'libxcb-keysyms.so.1', 'libX11.so.6', 'libicuuc.so.72', 'libicui18n.so.72',
  'libspdlog.so.1.10', 'libfmt.so.9', 'libyuv.so.0', 'libssl.so.3', 'libcrypto.so.3', 'libfontconfig.so.1',
].map((f) => `${LIB}/${f}`)
  .concat(['libgstwebrtc.so', 'libgstdtls.so', 'libgstsrtp.so', 'libgstsctp.so', 'libgstnice.so', 'libgstrtp.so',
    'libgstrtpmanager.so', 'libgstapp.so', 'libgstcoreelements.so', 'libgstdebug.so'].map((f) => `${GST}/${f}`))
  .concat([`${LIB}/dri/swrast_dri.so`]);

// Packages whose code is compiled in from headers or static libraries, or whose files the
// programs read, with who uses them.
const EXTRA_PACKAGES = [
  ['libboost1.81-dev', ['хост', 'сервер']],
  ['nlohmann-json3-dev', ['хост', 'сервер']],
  ['libimgui-dev', ['хост']],
  ['fonts-dejavu-core', ['хост']],
];

// Sanitizer runtimes of test builds are never shipped.
const NOT_SHIPPED = /^lib(a|ub|l|t|hwa)san[0-9]/;

const sh = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });

function linkedFiles(file) {
  let out = '';
  try {
    out = sh('ldd', [file]);
  } catch {
    return [];
  }
  const files = [file];
  for (const line of out.split('\n')) {
    const m = /=>\s+(\/\S+)/.exec(line) ?? /^\s+(\/\S+)\s+\(/.exec(line);
    if (m) files.push(m[1]);
  }
  return files;
}

// Which package installed a file: dpkg's own file lists, read once.
let owners = null;
function loadOwners() {
  owners = new Map();
  const dir = '/var/lib/dpkg/info';
  for (const f of readdirSync(dir)) {
    if (!f.endsWith('.list')) continue;
    const pkg = f.slice(0, -5).split(':')[0];
    for (const line of readFileSync(join(dir, f), 'utf8').split('\n')) if (line) owners.set(line, pkg);
  }
}

export function packageOf(file) {
  if (!owners) loadOwners();
  let resolved = file;
  try {
    resolved = realpathSync(file);
  } catch {
    // keep the name given
  }
  // /lib is a link to /usr/lib on this system; dpkg knows one of the two spellings.
  for (const f of [file, resolved]) {
    for (const alt of [f, f.startsWith('/usr/lib/') ? f.slice(4) : `/usr${f}`]) {
      if (owners.has(alt)) return owners.get(alt);
    }
  }
  return null;
}

// The binary packages behind a program's (or library's) shared objects.
export function linkedPackages(file) {
  const packages = new Set();
  for (const f of linkedFiles(file)) {
    const p = packageOf(f);
    if (p && !NOT_SHIPPED.test(p)) packages.add(p);
  }
  return packages;
}

function query(pkg, field) {
  return sh('dpkg-query', ['-W', `-f=\${${field}}`, pkg]).trim();
}

// Fields of a machine-readable copyright file: licence names and the main copyright lines.
function readCopyright(text) {
  const licenses = new Set();
  const holders = [];
  const stanzas = text.split(/\n\s*\n/);
  for (const stanza of stanzas) {
    const files = /^Files:\s*(.*)$/m.exec(stanza);
    const license = /^License:\s*(.+)$/m.exec(stanza);
    if (files && license) license[1].split(/\s+or\s+|\s+and\s+|,\s*/i).forEach((l) => l.trim() && licenses.add(l.trim()));
    if (files && files[1].trim() === '*') {
      const m = /^Copyright:(.*(?:\n[ \t]+.*)*)/m.exec(stanza);
      if (m) holders.push(...m[1].split('\n').map((l) => l.trim()).filter((l) => l && l !== '.'));
    }
  }
  if (holders.length === 0) {
    for (const line of text.split('\n')) {
      if (/copyright\s*(\(c\)|©|[0-9])/i.test(line) && holders.length < 6) holders.push(line.trim());
    }
  }
  if (licenses.size === 0) {
    const known = [['LGPL', /Lesser General Public|LGPL/], ['GPL', /(?<!Lesser )General Public License/], ['MIT', /\bMIT\b|Permission is hereby granted, free of charge/],
      ['BSD', /Redistribution and use in source and binary forms/], ['Apache-2.0', /Apache License/], ['Zlib', /zlib License|This software is provided 'as-is'/]];
    for (const [name, re] of known) if (re.test(text)) licenses.add(name);
  }
  return { licenses: [...licenses], holders: holders.slice(0, 12) };
}

function main() {
  const programs = process.argv.slice(2).filter((p) => existsSync(p));
  const users = new Map(); // binary package -> set of users
  const use = (pkg, who) => {
    if (!users.has(pkg)) users.set(pkg, new Set());
    who.forEach((w) => users.get(pkg).add(w));
  };
  for (const program of programs) {
    const who = basename(program).includes('signaling') ? ['сервер'] : ['хост'];
    for (const p of linkedPackages(program)) use(p, who);
  }
  for (const file of HOST_FILES) for (const p of linkedPackages(file)) use(p, ['хост']);
  for (const [pkg, who] of EXTRA_PACKAGES) use(pkg, who);

  // One entry per source package: its binary packages share one copyright file.
  const bySource = new Map();
  for (const [pkg, who] of users) {
    const source = query(pkg, 'source:Package') || pkg;
    const entry = bySource.get(source) ?? { source, packages: new Set(), users: new Set(), version: query(pkg, 'Version'), homepage: query(pkg, 'Homepage') };
    entry.packages.add(pkg);
    who.forEach((w) => entry.users.add(w));
    bySource.set(source, entry);
  }

  const outDir = join(ROOT, 'licenses');
  for (const f of readdirSync(outDir)) if (f.endsWith('.txt') || f === 'index.json') rmSync(join(outDir, f));
  const common = new Set();
  const components = [];
  for (const entry of [...bySource.values()].sort((a, b) => a.source.localeCompare(b.source))) {
    const pkg = [...entry.packages].sort()[0];
    const text = readFileSync(`/usr/share/doc/${pkg}/copyright`, 'utf8');
    for (const m of text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9.+-]+)/g)) common.add(m[1].replace(/[.]$/, ''));
    const file = `${entry.source}.txt`;
    writeFileSync(join(outDir, file), text);
    const { licenses, holders } = readCopyright(text);
    components.push({
      name: entry.source,
      version: entry.version,
      homepage: entry.homepage,
      packages: [...entry.packages].sort(),
      licenses,
      holders,
      used_by: [...entry.users].sort(),
      file,
    });
  }
  for (const name of [...common].sort()) {
    const path = `/usr/share/common-licenses/${name}`;
    if (existsSync(path)) writeFileSync(join(outDir, `common-${name}.txt`), readFileSync(path, 'utf8'));
  }
  writeFileSync(join(outDir, 'index.json'), `${JSON.stringify({ components }, null, 1)}\n`);

  const md = [
    '# Сторонние компоненты Parlowind',
    '',
    'Программы Parlowind — `parlowind_host` (хост) и `parlowind_signaling` (сервер) — собраны с',
    'перечисленными ниже библиотеками с открытым исходным кодом. Для каждой указаны версия, пакеты,',
    'лицензии и правообладатели из файла copyright пакета; полный текст этого файла — в папке',
    '`licenses/` (на сервере: `/license-texts/<имя>.txt`), тексты общих лицензий, на которые он',
    'ссылается, — в `licenses/common-<лицензия>.txt`.',
    '',
    'Веб-страницы зрителя (`web-viewer/`, `shared/`) не содержат сторонних файлов: их скрипты,',
    'стили и SHA-256 написаны в этом проекте.',
    '',
  ];
  for (const c of components) {
    md.push(`## ${c.name} ${c.version}`, '');
    if (c.homepage) md.push(`- Сайт: ${c.homepage}`);
    md.push(`- Пакеты: ${c.packages.join(', ')}`);
    md.push(`- Используется в: ${c.used_by.join(', ')}`);
    md.push(`- Лицензии: ${c.licenses.join(', ') || 'см. полный текст'}`);
    md.push(`- Полный текст: licenses/${c.file}`);
    if (c.holders.length) {
      md.push('', '```', ...c.holders, '```');
    }
    md.push('');
  }
  writeFileSync(join(ROOT, 'THIRD_PARTY_NOTICES.md'), md.join('\n'));
  console.log(`${components.length} components, ${common.size} common licences`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
