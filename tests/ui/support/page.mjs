// Small page helpers shared by the viewer tests and the benchmark.
export async function fillAndConnect(page, id, password, secondFactor = '') {
  await page.fill('#pid', id);
  await page.fill('#pw', password);
  await page.fill('#secondFactor', secondFactor);
  await page.click('#go');
}

// One pixel of the remote screen canvas as [r, g, b].
export function canvasPixel(page, x, y) {
  return page.evaluate(([px, py]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)), [x, y]);
}

export function near(actual, expected, tolerance = 16) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}
