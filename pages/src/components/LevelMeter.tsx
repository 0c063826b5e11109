import { meterHeights } from '../core';

export type MeterForm = 'idle' | 'active' | 'thinking';

/** The row of 29 bars: heights follow the level while active; in the thinking form they wave. */
export function LevelMeter({ level, form, class: className }: { level: number; form: MeterForm; class?: string }) {
  const heights = meterHeights(level, form === 'active');
  return (
    <div class={`meter meter-${form}${className ? ` ${className}` : ''}`} aria-hidden="true">
      {heights.map((height, i) => (
        <span
          key={i}
          class="bar"
          style={form === 'thinking' ? { animationDelay: `${(0.045 * i).toFixed(3)}s` } : { height: `${height.toFixed(1)}px` }}
        />
      ))}
    </div>
  );
}
