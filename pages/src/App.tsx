import type { Bridge } from './bridge';
import { MainPage } from './main/MainPage';
import { OverlayPage } from './overlay/OverlayPage';
import { PageCoreContext, usePageCore } from './pageCore';

export function isOverlayAddress(search: string): boolean {
  return new URLSearchParams(search).has('overlay');
}

/** One page of the bundle: the main window, or the overlay when its address asks for it. */
export function App({ bridge, overlay, browserLanguage }: { bridge: Bridge; overlay: boolean; browserLanguage?: string }) {
  const core = usePageCore(bridge, { overlay, browserLanguage });
  return <PageCoreContext.Provider value={core}>{overlay ? <OverlayPage /> : <MainPage />}</PageCoreContext.Provider>;
}
