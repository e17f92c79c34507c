// The modal dialogs and menus. This first version says that they are not there yet.
export function createDialogs(ctx) {
  const later = () => ctx.toast('Not in this version yet.', 'info');
  return {
    openConfig: later,
    openCatalog: later,
    openProjectMenu(anchorEl) {
      later();
    },
    openExportMenu(anchorEl) {
      later();
    },
    openImport(files) {
      later();
    },
  };
}
