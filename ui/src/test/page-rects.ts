// Every element spans the page (happy-dom lays nothing out), so a point
// given in page coordinates lands on a board at the same canvas point.
const real = Element.prototype.getBoundingClientRect;

export function spanPage(): void {
  Element.prototype.getBoundingClientRect = () =>
    ({ left: 0, top: 0, right: 1600, bottom: 1000, width: 1600, height: 1000, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;
}

export function layOutAgain(): void {
  Element.prototype.getBoundingClientRect = real;
}
