export { Board, BoardCard, createView } from "./Board";
export { followPointer, type DragHandlers } from "./drag";
export { bounds, clampZoom, fitView, movedBy, resizedBy, zoomAt, ZOOM_LIMITS, ZOOM_MAX, ZOOM_MIN, type Rect, type View, type ZoomLimits } from "./geometry";
