// The Variables and Code drawer. This first version never opens.
export function createDrawer(ctx) {
  return {
    open(id, tab) {},
    close() {},
    onStats(msg) {},
    isOpen() {
      return false;
    },
  };
}
