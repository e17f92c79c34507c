// The right-hand panels (statistics, alarms, selected instance, component table, events).
// This first version draws nothing; the panel frames stand in index.html.
export function createPanels(ctx) {
  return {
    onFrame(frame) {},
    onStats(msg, rawText) {},
    onSelection() {},
    onRunning() {},
    onScene() {},
  };
}
