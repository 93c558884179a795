import js from '@eslint/js';
import globals from 'globals';

export default [
  // Only the web folders, the browser tests and the glass benchmark are ours to lint here.
  { ignores: ['node_modules/', 'build*/', 'server/', 'host-app/', 'testing/', 'bench/*', '!bench/glass/'] },
  js.configs.recommended,
  {
    files: ['web-viewer/assets/**/*.js', 'shared/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser } },
  },
  {
    // Node programs; their callbacks evaluated inside pages see the browser's globals too.
    files: ['web-viewer/test/**/*.js', 'e2e/**/*.js', 'bench/glass/**/*.js', 'scripts/**/*.mjs', 'eslint.config.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
  {
    // Plain scripts injected into pages.
    files: ['**/stand-in-host.js', '**/*.page.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      eqeqeq: 'error',
      'prefer-const': 'error',
      'no-var': 'error',
    },
  },
];
