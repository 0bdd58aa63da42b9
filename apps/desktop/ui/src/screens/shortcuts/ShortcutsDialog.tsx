// The searchable shortcut reference (Ctrl/Cmd+K).
import { useRef, useState } from 'preact/hooks';
import type { DialogProps } from '../../shell/mounts';
import { useModalFocus } from '../../ui/focus-trap';
import { IconButton, Kbd } from '../../ui';
import { searchShortcuts } from '../../ui/shortcuts';
import './shortcuts.css';

export function ShortcutsDialog({ onClose }: DialogProps) {
  const [query, setQuery] = useState('');
  const card = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  useModalFocus(card, search, onClose);
  const groups = searchShortcuts(query);
  return (
    <div
      class="kvo-modal-backdrop"
      data-testid="shortcuts-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={card} class="kvo-modal-card shortcuts-card" role="dialog" aria-modal="true" aria-labelledby="shortcuts-title" data-testid="shortcuts-dialog">
        <header class="shortcuts-head">
          <h2 id="shortcuts-title">Keyboard shortcuts</h2>
          <IconButton icon="close" label="Close shortcuts" onClick={onClose} />
        </header>
        <input
          ref={search}
          class="kvo-input"
          type="search"
          placeholder="Search shortcuts"
          aria-label="Search shortcuts"
          value={query}
          onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)}
        />
        <div class="shortcuts-list">
          {groups.length === 0 ? (
            <p class="shortcuts-empty">No shortcut matches “{query.trim()}”.</p>
          ) : (
            groups.map(([group, entries]) => (
              <section key={group} class="shortcuts-group">
                <h3>{group}</h3>
                <ul>
                  {entries.map((entry) => (
                    <li key={entry.id} data-shortcut={entry.id}>
                      <span class="shortcuts-keys">
                        {entry.keys.map((key) => (
                          <Kbd key={key}>{key}</Kbd>
                        ))}
                      </span>
                      <span class="shortcuts-label">{entry.label}</span>
                      {entry.condition ? <span class="shortcuts-condition">{entry.condition}</span> : null}
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </div>
        <footer class="shortcuts-foot">Shortcuts are fixed and cannot be customised in this version.</footer>
      </div>
    </div>
  );
}
