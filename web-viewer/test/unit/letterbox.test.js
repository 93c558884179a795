import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pictureFraction, pictureRect } from '../../assets/letterbox.js';

test('the picture fills the box where it fits and leaves bars where it does not', () => {
  const cases = [
    ['same shape', [1600, 900, 1920, 1080], { x: 0, y: 0, width: 1600, height: 900 }],
    ['wide picture in a tall box: bars above and below', [800, 800, 1920, 1080], { x: 0, y: 175, width: 800, height: 450 }],
    ['tall picture in a wide box: bars left and right', [1600, 900, 1080, 1920], { x: 546.875, y: 0, width: 506.25, height: 900 }],
    ['smaller picture is scaled up', [1000, 500, 100, 100], { x: 250, y: 0, width: 500, height: 500 }],
  ];
  for (const [name, args, expected] of cases) {
    const rect = pictureRect(...args);
    for (const key of Object.keys(expected)) assert.ok(Math.abs(rect[key] - expected[key]) < 1e-9, `${name}: ${key}`);
  }
});

test('no picture rectangle while a size is unknown', () => {
  for (const args of [[800, 600, 0, 0], [0, 600, 1920, 1080], [800, 600, NaN, 1080], [800, 600, undefined, undefined]]) {
    assert.equal(pictureRect(...args), null, JSON.stringify(args));
  }
});

test('points become fractions of the picture; points on the bars are dropped', () => {
  const rect = pictureRect(800, 800, 1920, 1080); // picture from y 175 to 625
  const cases = [
    [[400, 400], { x: 0.5, y: 0.5 }],
    [[0, 175], { x: 0, y: 0 }],
    [[800, 625], { x: 1, y: 1 }],
    [[200, 287.5], { x: 0.25, y: 0.25 }],
    [[400, 100], null], // on the upper bar
    [[400, 700], null], // on the lower bar
    [[-1, 400], null],
    [[801, 400], null],
  ];
  for (const [[px, py], expected] of cases) assert.deepEqual(pictureFraction(px, py, rect), expected, `${px},${py}`);
  assert.equal(pictureFraction(10, 10, null), null);
});
