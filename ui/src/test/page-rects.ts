// Every element spans the page (happy-dom lays nothing out), so a point
// given in page coordinates lands on a board at the same canvas point;
// with a top, everything has moved that far down the page.
const real = Element.prototype.getBoundingClientRect;

export function spanPage(top = 0): void {
  Element.prototype.getBoundingClientRect = () =>
    ({ left: 0, top, right: 1600, bottom: top + 1000, width: 1600, height: 1000, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
}

export function layOutAgain(): void {
  Element.prototype.getBoundingClientRect = real;
}
