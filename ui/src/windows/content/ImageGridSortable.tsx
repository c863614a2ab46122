import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { SortableContext, arrayMove, rectSortingStrategy, sortableKeyboardCoordinates, useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useDaemonImage } from "../../stores/daemonPort";
import css from "./content.module.css";

// Dropping the item at `from` on the tile at `to` puts it in that tile's place.
export function moveImage(list: string[], from: number, to: number): string[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list;
  return arrayMove(list, from, to);
}

function Tile({ path, index, disabled, onRemove }: { path: string; index: number; disabled?: boolean; onRemove(): void }) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: path, disabled });
  const src = useDaemonImage(path);
  return (
    <div
      ref={setNodeRef}
      className={css.tile}
      style={{ transform: CSS.Transform.toString(transform), transition, opacity: isDragging ? 0.6 : 1 }}
      data-testid="image-tile"
      {...attributes}
      {...listeners}
    >
      <img src={src ?? ""} alt={`图片 ${index + 1}`} draggable={false} />
      {index === 0 && <span className={css.badge}>封面</span>}
      <button
        type="button"
        className={css.tileRemove}
        aria-label={`移除图片 ${index + 1}`}
        disabled={disabled}
        // A press on the button must never start a drag of its tile.
        onPointerDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.stopPropagation()}
        onClick={onRemove}
      >
        ×
      </button>
    </div>
  );
}

export function ImageGridSortable({
  images,
  disabled,
  onChange,
  onAdd,
}: {
  images: string[];
  disabled?: boolean;
  onChange(next: string[]): void;
  onAdd(): void;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 5 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const end = ({ active, over }: DragEndEvent) => {
    if (!over) return;
    onChange(moveImage(images, images.indexOf(String(active.id)), images.indexOf(String(over.id))));
  };
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={end}>
      <SortableContext items={images} strategy={rectSortingStrategy}>
        <div className={css.grid}>
          {images.map((p, i) => (
            <Tile key={p} path={p} index={i} disabled={disabled} onRemove={() => onChange(images.filter((_, j) => j !== i))} />
          ))}
          <button type="button" className={css.addTile} disabled={disabled} onClick={onAdd}>
            添加
          </button>
        </div>
      </SortableContext>
    </DndContext>
  );
}
