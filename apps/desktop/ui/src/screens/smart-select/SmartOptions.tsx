// The Smart select part of the tool options bar: the status line, the candidate and prompt
// buttons, and the outline coarseness.
import { useEffect, useState } from 'preact/hooks';
import { smartTool } from './instance';
import { kCoarsenessStep, kMaxCoarseness, kMinCoarseness } from './smart-tool';
import { kSmartTexts, shapeButton } from './texts';

function useSmartToolVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => smartTool.subscribe(() => setVersion((v) => v + 1)), []);
  return version;
}

export function SmartStatusLine() {
  useSmartToolVersion();
  const line = smartTool.statusLine();
  return line ? (
    <span class="kvo-tool-smart-status" role="status" data-testid="smart-status">
      {line}
    </span>
  ) : null;
}

export function SmartOptions() {
  useSmartToolVersion();
  const s = smartTool.selection;
  const count = s?.candidates.length ?? 0;
  const prompted = !!s && (s.points.length > 0 || s.boxPrompt !== null);
  return (
    <>
      <label class="kvo-tool-field">
        <span>{kSmartTexts.coarseness}</span>
        <input
          class="kvo-input kvo-input-sm"
          type="number"
          min={kMinCoarseness}
          max={kMaxCoarseness}
          step={kCoarsenessStep}
          value={smartTool.coarseness}
          data-testid="smart-coarseness"
          onInput={(e) => {
            const value = Number(e.currentTarget.value);
            if (e.currentTarget.value !== '' && Number.isFinite(value)) smartTool.setCoarseness(value);
          }}
        />
      </label>
      {count >= 2 ? (
        <button type="button" class="kvo-button kvo-button-secondary kvo-button-sm" data-testid="smart-cycle" onClick={() => smartTool.cycle(1)}>
          {shapeButton(s!.candidateIndex, count)}
        </button>
      ) : null}
      {prompted ? (
        <>
          <button type="button" class="kvo-button kvo-button-primary kvo-button-sm" data-testid="smart-keep" onClick={() => void smartTool.keep()}>
            {kSmartTexts.keep}
          </button>
          <button type="button" class="kvo-button kvo-button-quiet kvo-button-sm" data-testid="smart-clear" onClick={() => smartTool.clear()}>
            {kSmartTexts.clear}
          </button>
        </>
      ) : null}
    </>
  );
}
